#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/show_api.h"
#include "cloud/src/origin.h"
#include "output/src/local_audio.h"
#include "output/tests/service_access.h"
#include "output/tests/stand_in_samples.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace local_audio = morvel_output::local_audio;
using namespace std::chrono_literals;
using morvel_test_support::SeenRequest;

// Serves as the route, as the length cut off a target and as the filter on recorded requests. The
// closing slash matters: "/api/bandapp/v1/samples/a.mp3" has to leave "a.mp3".
constexpr std::string_view kSamples = "/api/bandapp/v1/samples/";

// The application's runtime is once per process: this one test walks from the start-up to
// the samples downloaded from the online library. The desktop has no device player, so the
// test gives the output engine one, as a host with device audio does; the fetcher it uses is
// the one the start-up installed.
TEST(RunningAppSamples, ALinkedDeviceDownloadsTheCatalogueFromTheOnlineLibrary) {
  const morvel_test_support::TempFolder data{"running-samples"};
  const morvel_test_support::TempFolder online_folder{"running-samples-online"};
  morvel_test_support::HttpsStandIn stand_in(online_folder.path());
  morvel_test_support::OnlineLibrary online(stand_in);
  stand_in.route("GET", std::string(kSamples), [](const SeenRequest& request) {
    const std::string file = request.target.substr(kSamples.size());
    const morvel_output::testing::Bytes bytes =
        morvel_output::testing::StandInFetch::stand_in_for(file);
    // Built from an iterator pair, so a zero byte in the sample does not cut the body short.
    return morvel_test_support::http_answer("200 OK", std::string(bytes.begin(), bytes.end()));
  });
  // Its code makes the link further on, and its token is what the sample requests must then carry.
  const morvel_test_support::OnlineLibrary::Member device = online.add_device("Desktop");
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv port(morvel_cloud::kPortVariable,
                                            std::to_string(stand_in.port()));
  const morvel_test_support::ScopedEnv ca(morvel_cloud::kCaFileVariable,
                                          stand_in.ca_file().string());
  const morvel_test_support::ScopedEnv sample_port("MORVEL_RECORDER_SAMPLE_PORT", std::nullopt);
  // The peer link stays on loopback, without beacons.
  const morvel_test_support::ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const morvel_test_support::ScopedEnv bind(
      "MORVEL_PEER_TEST_BIND", "127.0.0.1:" + std::to_string(morvel_test_support::closed_port()));

  const Result<std::shared_ptr<AppRuntime>> started = runtime(data.path());
  ASSERT_TRUE(started.has_value()) << started.error();
  const AppRuntime& app = **started;
  morvel_output::ServiceTestAccess::audio(*app.output)
      .set_player(std::make_shared<morvel_output::testing::RecordingPlayer>());

  // Not linked yet: the download ends with the fetcher's sentence, nothing asked online.
  const bj::value confirm = bj::object{{"confirm", true}};
  // Polls up to 2000 times with 10 ms between, so about 20 seconds. When that runs out it returns
  // the last status, still busy, and leaves the judgement to the caller's checks.
  const auto finished = [&]() -> bj::value {
    bj::value audio;
    for (int attempt = 0; attempt < 2000; ++attempt) {
      audio = *morvel_output::ServiceTestAccess::audio(*app.output).status();
      if (!audio.at("download").at("busy").as_bool()) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return audio;
  };
  const Result<bj::value> refused = show_api(app, "output/samples_download", confirm);
  // The call itself succeeds without a link; the refusal shows up afterwards in the status of the
  // download.
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(finished().at("download").at("error").as_string(),
            "Koppel dit toestel eerst aan de online MORVEL-bibliotheek om samples op te halen");

  const Result<bj::value> linked =
      show_api(app, "cloud/connect", bj::value(bj::object{{"code", device.code}}));
  ASSERT_TRUE(linked.has_value()) << linked.error();
  const Result<bj::value> started_download = show_api(app, "output/samples_download", confirm);
  ASSERT_TRUE(started_download.has_value()) << started_download.error();
  const bj::value audio = finished();
  EXPECT_EQ(audio.at("download").at("error").as_string(), "");
  for (const bj::value& file : audio.at("files").as_array()) {
    EXPECT_EQ(file.at("saved"), true) << file;
  }
  // One request per clip is expected, so a single clip skipped or fetched twice changes the count.
  std::size_t asked = 0;
  for (const SeenRequest& request : stand_in.requests()) {
    if (request.target.starts_with(kSamples)) {
      ++asked;
      EXPECT_EQ(request.authorization, "Bearer " + device.token) << request.target;
    }
  }
  EXPECT_EQ(asked, local_audio::catalog().size());
  // The "saved" flags are the engine's own report; this looks at the files themselves.
  for (const local_audio::Clip& clip : local_audio::catalog()) {
    EXPECT_TRUE(local_audio::valid(data.path() / "samples" / clip.file, clip)) << clip.file;
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib
