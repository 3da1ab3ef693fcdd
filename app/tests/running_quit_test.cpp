// The real application program, headless in an X server of its own, ended by the system's
// quit signal while its services run.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/virtual_display.h"
#include "base/src/files.h"
#include "browser-bridge/src/server_state.h"
#include "cloud/src/origin.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/line_child.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// Each start runs every service, the browser bridge's threads among them (its web server on
// a loopback port, its certificate, revocation, watch and local workers), on one data folder;
// SIGTERM must end it in order with status 0, never by a fault in the process's own end.
TEST(RunningAppQuitPort, SigtermEndsTheAppWithItsBridgeRunningCleanlyStartAfterStart) {
  const testing_support::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const TempFolder data("running-quit");
  const TempFolder home("running-quit-home");
  const TempFolder online_folder("running-quit-online");
  morvel_test_support::HttpsStandIn stand_in(online_folder.path());
  morvel_test_support::OnlineLibrary online(stand_in);
  const ScopedEnv env[] = {
      {"DISPLAY", display.name()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"HOME", home.path().string()},
      {"MORVEL_SHOW_DATA", data.path().string()},
      {"MORVEL_SHOW_HEADLESS", "1"},
      {"MORVEL_PEER_TEST_DISCOVERY", "0"},
      {"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"},
      {"MORVEL_BROWSER_TEST_BIND", "127.0.0.1:0"},
      {morvel_cloud::kPortVariable, std::to_string(stand_in.port())},
      {morvel_cloud::kCaFileVariable, stand_in.ca_file().string()},
  };
  const fs::path bridge_state = data.path() / "browser-bridge.json";
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    fs::remove(data.path() / "companion.json");
    morvel_test_support::LineChild app({MORVEL_APP_PROGRAM});
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(eventually([&] {
      return fs::exists(data.path() / "companion.json") && fs::exists(bridge_state);
    })) << app.printed();

    const std::optional<int> status = app.end(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << app.printed();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << app.printed();
    // The bridge's state is whole and still its own.
    EXPECT_TRUE(morvel_browser_bridge::server::load(bridge_state, "setlist").has_value());
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib
