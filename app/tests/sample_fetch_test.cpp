#include "app/src/sample_fetch.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/guarded.h"
#include "cloud/src/origin.h"
#include "core/src/controller.h"
#include "output/src/local_audio.h"
#include "output/tests/stand_in_samples.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::sample_fetch {
namespace {

namespace bj = boost::json;
namespace local_audio = morvel_output::local_audio;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::OnlineLibrary;
using morvel_test_support::ScopedEnv;
using morvel_test_support::SeenRequest;

constexpr std::string_view kSamples = "/api/bandapp/v1/samples/";

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A cloud service on a library of its own, reaching the online library's stand-in as a
// headless test run does; the stand-in also serves every catalogued sample file.
class SampleFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler cuts the 24 characters of kSamples off the target, so the rest is the name of
    // the file to serve.
    stand_in_.route("GET", std::string(kSamples), [](const SeenRequest& request) {
      const std::string file = request.target.substr(kSamples.size());
      return morvel_test_support::http_answer(
          "200 OK", text_of(morvel_output::testing::StandInFetch::stand_in_for(file)));
    });
    auto controller = morvel_show_core::Controller::create(folder_.path() / "library.json");
    ASSERT_TRUE(controller.has_value()) << controller.error();
    auto shared = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
        std::string("Herstart de bandapp"), std::move(controller).value());
    auto cloud = morvel_cloud::Service::create(shared, folder_.path() / "cloud.json");
    ASSERT_TRUE(cloud.has_value()) << cloud.error();
    cloud_ = *cloud;
  }

  // SetUp leaves the device unlinked; a test that needs the link calls this, which trades the
  // member's code for it.
  void link() {
    const auto linked = cloud_->api("cloud/connect", bj::object{{"code", member_.code}});
    ASSERT_TRUE(linked.has_value()) << linked.error();
  }

  std::vector<SeenRequest> sample_requests() const {
    std::vector<SeenRequest> found;
    for (const SeenRequest& request : stand_in_.requests()) {
      if (request.target.starts_with(kSamples)) {
        found.push_back(request);
      }
    }
    return found;
  }

  // Index 3 must match the stand_in_wav(3) that the test compares with.
  static const local_audio::Clip& clip() { return local_audio::catalog()[3]; }

  const morvel_test_support::TempFolder folder_{"sample-fetch"};  // Outlives the stand-in.
  HttpsStandIn stand_in_{folder_.path()};
  OnlineLibrary online_{stand_in_};
  const OnlineLibrary::Member member_ = online_.add_device("Desktop");
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  std::shared_ptr<morvel_cloud::Service> cloud_;
};

TEST_F(SampleFetch, ALinkedDeviceGetsTheFileWithItsSyncToken) {
  link();
  const std::shared_ptr<local_audio::Fetch> fetcher = provider(cloud_);
  Result<std::unique_ptr<ByteStream>> stream = fetcher->fetch(clip());
  ASSERT_TRUE(stream.has_value()) << stream.error();
  std::string body;
  std::vector<std::uint8_t> piece(512);
  for (;;) {
    const Result<std::size_t> got = (*stream)->read(piece);
    ASSERT_TRUE(got.has_value()) << got.error();
    if (*got == 0) {
      break;
    }
    body.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  EXPECT_EQ(body, text_of(morvel_output::testing::stand_in_wav(3)));
  const auto requests = sample_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(kSamples) + clip().file);
  EXPECT_EQ(requests[0].authorization, "Bearer " + member_.token);
}

TEST_F(SampleFetch, WithoutAnEnabledLinkNothingIsAsked) {
  const std::shared_ptr<local_audio::Fetch> fetcher = provider(cloud_);
  // The steps build on each other and must run in this order: `before` changes what the previous
  // step left.
  struct Step {
    std::string_view name;
    std::function<void()> before;
  };
  const Step steps[] = {
      {"never linked", [] {}},
      {"linked, then switched off",
       [this] {
         link();
         ASSERT_TRUE(cloud_->api("cloud/settings", bj::object{{"enabled", false}}).has_value());
       }},
      {"linked and on, then the service is gone",
       [this] {
         // Switched on again first, so that the refusal comes from the service being gone and not
         // from the setting.
         ASSERT_TRUE(cloud_->api("cloud/settings", bj::object{{"enabled", true}}).has_value());
         cloud_.reset();
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const Result<std::unique_ptr<ByteStream>> stream = fetcher->fetch(clip());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), sample_download::kNotLinked);
  }
  EXPECT_TRUE(sample_requests().empty());
}

TEST_F(SampleFetch, TheFetcherDoesNotKeepTheCloudServiceAlive) {
  const std::shared_ptr<local_audio::Fetch> fetcher = provider(cloud_);
  // A weak pointer watches without owning. Once cloud_ is reset, a strong pointer inside the
  // fetcher would keep this one from expiring.
  const std::weak_ptr<morvel_cloud::Service> watched = cloud_;
  cloud_.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace morvel_setlist_app_lib::sample_fetch
