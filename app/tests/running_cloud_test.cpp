/*
 * Exercises the application's cloud commands end to end, against a local HTTPS server that plays
 * the online library. The fixture points the cloud service at that server through environment
 * variables, starts the runtime and lets the tests send commands through show_api. One test links
 * the app, has a second library with its own service upload an edit, waits for that edit to
 * arrive, and then suspends and resumes the services. The other overlaps sync requests with page
 * calls while a pairing is on offer. Syncing goes on in the background, so its effects are polled
 * with eventually instead of being checked at once.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/show_api.h"
#include "app/tests/song_edits.h"
#include "cloud/src/origin.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "test_support/eventually.h"
#include "test_support/file_snapshot.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::eventually;
using morvel_test_support::OnlineLibrary;
using morvel_test_support::ScopedEnv;
using testing_support::song_edit;

std::string song_id(int n) {
  char text[40];
  // The number is padded with zeros to twelve digits, so song_id(3) ends in 000000000003. The 24
  // characters before it make 36, which with the terminator fit in the 40 bytes.
  std::snprintf(text, sizeof text, "7a1f0c3a-0b7d-4c55-9a63-%012d", n);
  return text;
}

// Both id and title must match on the same song, so a song that still has its old title counts as
// not found. That lets a test poll this until an edit has arrived.
bool holds(const SharedController& controller, const std::string& id, const std::string& title) {
  for (const auto& song : controller->lock().value()->songs()) {
    if (song.id == id && song.title == title) {
      return true;
    }
  }
  return false;
}

// The running application in a headless test run, whose online library is the stand-in's.
class RunningCloudApp : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
    // The environment variables are set by the members below, which are built before SetUp runs,
    // so the runtime already finds them here.
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
  }

  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(*app_, path, std::move(body));
  }

  // Declaration order matters: the server needs its folder, online_ needs the server, and the port
  // and certificate settings are read from it. Destruction runs the other way, so app_ lets go of
  // the runtime before the settings and folders go.
  const morvel_test_support::TempFolder data_{"running-cloud"};
  const morvel_test_support::TempFolder online_folder_{"running-cloud-online"};
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path()};
  OnlineLibrary online_{stand_in_};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  // Port 0 lets the operating system pick a free loopback port, so no fixed number can clash with
  // another process.
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  std::shared_ptr<AppRuntime> app_;
};

TEST_F(RunningCloudApp, ADeviceCodeLinksTheAppAndAnotherDevicesLibraryArrives) {
  const auto before = call("cloud/status");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->at("configured"), bj::value(false));
  const auto state = call("state");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->at("cloud").at("configured"), bj::value(false));

  const OnlineLibrary::Member own = online_.add_device("Gitaar");
  const auto connected = call("cloud/connect", bj::value({{"code", own.code}}));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_EQ(connected->at("state").at("cloud").at("configured"), bj::value(true));
  // The answer to the connect command only shows that the link exists. The library reaching the
  // server is a separate step, and it has to be waited for.
  ASSERT_TRUE(eventually([&] { return online_.current(own.id).has_value(); }));

  // A second device of the band, with the same library, edits it and syncs on its own.
  ASSERT_TRUE(call("song/edit", song_edit(app_->controller, song_id(3), "Eigen")).has_value());
  const morvel_test_support::TempFolder other{"running-cloud-other"};
  // Copied after the edit of song 3, so that both devices start from the same library and differ
  // only by what is edited from here on.
  ASSERT_NO_FATAL_FAILURE(morvel_test_support::copy_snapshot(data_.path() / "library.json",
                                                             other.path() / "library.json"));
  const SharedController other_library =
      std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
          std::string(kControllerPoisoned),
          morvel_show_core::Controller::create(other.path() / "library.json").value());
  const OnlineLibrary::Member second = online_.add_device("Bas");
  // The second service keeps its link in its own cloud.json and uses its own code, so to the
  // server it is another member than the app.
  auto cloud = morvel_cloud::Service::create(other_library, other.path() / "cloud.json");
  ASSERT_TRUE(cloud.has_value()) << cloud.error();
  ASSERT_TRUE((*cloud)->api("cloud/connect", bj::value({{"code", second.code}})).has_value());
  const bj::value edit = song_edit(other_library, song_id(1), "Van de bas");
  // No application runs around this library: the edit goes straight to its controller, and the
  // sync is requested by hand.
  ASSERT_TRUE(other_library->lock().value()->api("song/edit", edit).has_value());
  (*cloud)->request_sync();
  // The app may only be asked to refresh once the edit is on the server, or its refresh could
  // fetch the library without it.
  ASSERT_TRUE(eventually([&] {
    const auto current = online_.current(second.id);
    return current.has_value() && current->bytes.find("Van de bas") != std::string::npos;
  }));

  ASSERT_TRUE(call("cloud/refresh", bj::object()).has_value());
  EXPECT_TRUE(eventually([&] { return holds(app_->controller, song_id(1), "Van de bas"); }));
  // Read after the edit has arrived, so the empty error covers a completed exchange. Its
  // generation is also the baseline for the comparison during the pause.
  const auto after = call("cloud/status");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->at("error"), bj::value(""));

  // The idle pause takes the online library along, and its end brings it back.
  suspend_services(*app_, true);
  EXPECT_TRUE(app_->cloud->inner()->suspended.load());
  const auto paused = call("cloud/status");
  ASSERT_TRUE(paused.has_value());
  EXPECT_GT(paused->at("generation").to_number<std::uint64_t>(),
            after->at("generation").to_number<std::uint64_t>());
  suspend_services(*app_, false);
  EXPECT_FALSE(app_->cloud->inner()->suspended.load());
  // Not being busy is no proof by itself, since it also fits a link that has never finished a
  // round. The recorded success is needed as well.
  EXPECT_TRUE(eventually([&] {
    const auto resumed = call("cloud/status");
    return resumed.has_value() && resumed->at("busy") == bj::value(false) &&
           !resumed->at("last_success").is_null();
  }));
}

// The pairing hook runs under the online library's state lock and calls the peer link, whose
// changes ask the online library to sync, while the page edits the library and asks the
// online status. Every call must come back.
TEST_F(RunningCloudApp, APairingRoundThatJoinsTheBandNeverDeadlocksWithThePage) {
  const OnlineLibrary::Member own = online_.add_device("Gitaar");
  const std::string leader = "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c";
  // The pieces join into one JSON text, in which 63 zeros and the 9 make 64 characters after the
  // colon. It is offered before the app connects, so the sync rounds can meet it from the start.
  online_.set_pairing(true, R"({"code":"morvel-peer-1:)" + std::string(63, '0') +
                                R"(9","leader":")" + leader + R"("})");
  const auto connected = call("cloud/connect", bj::value({{"code", own.code}}));
  ASSERT_TRUE(connected.has_value()) << connected.error();

  std::atomic<bool> done{false};
  // Asks for a sync about every 2 ms on its own thread, so that sync rounds keep overlapping the
  // page's calls below.
  auto rounds = std::async(std::launch::async, [&] {
    while (!done.load()) {
      app_->cloud->request_sync();
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto page = std::async(std::launch::async, [&, i] {
      // The title differs in each round, from "Versie 0" to "Versie 199", so every edit really
      // changes the library.
      const auto edited =
          call("song/edit", song_edit(app_->controller, song_id(2), "Versie " + std::to_string(i)));
      const auto status = call("cloud/status");
      const auto state = call("state");
      return edited.has_value() && status.has_value() && state.has_value();
    });
    // A future from std::async waits for its thread when destroyed, so returning from a stuck
    // round would hang the test run instead of failing it.
    if (page.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the page's calls did not come back";
      std::_Exit(1);  // The threads are stuck for good: no clean end is possible.
    }
    EXPECT_TRUE(page.get());
  }
  // Must come before the wait, because the loop in the other thread ends only on this flag.
  done.store(true);
  rounds.wait();
  // The thread that asked for syncs has ended, so each poll asks for one itself.
  EXPECT_TRUE(eventually([&] {
    app_->cloud->request_sync();
    const auto status = app_->peer->status();
    return status.has_value() && status->at("configured") == bj::value(true);
  })) << "the online pairing joined the band: "
      << bj::serialize(call("cloud/status").value());
  const auto status = call("cloud/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(eventually([&] {
    const auto now = call("cloud/status");
    return now.has_value() && !now->at("last_success").is_null();
  }));
}

}  // namespace
}  // namespace morvel_setlist_app_lib
