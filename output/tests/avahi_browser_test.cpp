// The browser on the real Avahi client library. The namespace test runs only under
// output/tests/avahi_netns.sh, which gives it an avahi-daemon of its own in a network
// namespace and a session announced from a second one (see that script). The D-Bus library
// reads the bus address once per process, so the script runs that test in a process of its
// own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "output/src/browser.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_output {
namespace {

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Polls `browser` until `done` holds, for at most 30 s of the daemon's real time.
bool poll_until(Browser& browser, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    browser.poll();
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(AvahiBrowser, CannotStartWithoutAResponder) {
  const morvel_test_support::TempFolder folder("mdns");
  const morvel_test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS",
                                           "unix:path=" + (folder.path() / "no-bus").string());
  const morvel_base::Result<Browser> browser = Browser::create();
  ASSERT_FALSE(browser.has_value());
  EXPECT_EQ(browser.error(), "MIDI-sessies zoeken kon niet starten");
}

TEST(AvahiNamespace, FindsAnAnnouncedSessionAndSeesItLeave) {
  const std::optional<std::string> service = setting("MORVEL_MDNS_TEST_SERVICE");
  const std::optional<std::string> host = setting("MORVEL_MDNS_TEST_HOST");
  const std::optional<std::string> port = setting("MORVEL_MDNS_TEST_PORT");
  const std::optional<std::string> found_mark = setting("MORVEL_MDNS_TEST_FOUND_MARK");
  if (!service || !host || !port || !found_mark) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  morvel_base::Result<Browser> browser = Browser::create();
  ASSERT_TRUE(browser.has_value()) << browser.error();

  ASSERT_TRUE(poll_until(*browser, [&] { return browser->find(*service) != nullptr; }))
      << "the announced session was not found";
  const Found found = *browser->find(*service);
  EXPECT_EQ(found.host.to_string(), *host);
  EXPECT_EQ(std::to_string(found.port), *port);
  EXPECT_EQ(browser->discovered().size(), 1U);

  std::ofstream(std::filesystem::path(*found_mark)) << "found";  // The publisher stops now.
  EXPECT_TRUE(poll_until(*browser, [&] { return browser->find(*service) == nullptr; }))
      << "the session stayed listed after its publisher stopped";
}

}  // namespace
}  // namespace morvel_output
