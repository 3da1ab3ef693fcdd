#include "network/src/companion.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "network/src/companion_link.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::companion {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

constexpr std::string_view kStillStarting =
    "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend";

TEST(CompanionApp, NamesAndReader) {
  struct Case {
    App app;
    std::string_view wire, display;
  };
  const Case cases[] = {{App::setlist, "setlist", "Diredadi"},
                        {App::sorvane, "sorvane", "Sorvane"},
                        {App::recorder, "recorder", "Recorder"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(wire_name(c.app), c.wire);
    EXPECT_EQ(display_name(c.app), c.display);
    const Result<App> text = read_app(boost::json::value(c.wire));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.app);
    const Result<App> object =
        read_app(boost::json::parse("{\"" + std::string(c.wire) + "\":null}"));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, c.app);
  }
}

TEST(CompanionApp, ReaderRefusesOtherValues) {
  const std::string_view refused[] = {R"("Setlist")",
                                      R"("diredadi")",
                                      R"("")",
                                      R"({"setlist":1})",
                                      R"({"setlist":null,"sorvane":null})",
                                      R"({})",
                                      R"(["setlist"])",
                                      "3",
                                      "null"};
  for (const std::string_view json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(read_app(boost::json::parse(json)).has_value());
  }
}

TEST(CompanionAppDir, OverrideIsUsedUnchangedEvenWhenEmpty) {
  const ScopedEnv home("HOME", "/home/band");
  {
    const ScopedEnv data("MORVEL_SHOW_DATA", "relative/data dir/");
    const Result<fs::path> dir = app_dir(App::setlist);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), "relative/data dir/");
  }
  {
    const ScopedEnv data("SORVANE_NATIVE_DATA", "");
    const Result<fs::path> dir = app_dir(App::sorvane);
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), "");
  }
  const ScopedEnv data("MORVEL_RECORDER_DATA", "/srv/recorder");
  const Result<fs::path> dir = app_dir(App::recorder);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->string(), "/srv/recorder");
}

TEST(CompanionAppDir, PlatformFolderFromXdgDataHomeOrHome) {
  const ScopedEnv show("MORVEL_SHOW_DATA", std::nullopt);
  const ScopedEnv sorvane("SORVANE_NATIVE_DATA", std::nullopt);
  struct Case {
    std::string_view name;
    std::optional<std::string> home, data_home;
    App app;
    std::string expected;
  };
  const Case cases[] = {
      {"home", "/home/band", std::nullopt, App::setlist,
       "/home/band/.local/share/nl.morvel.setlist"},
      {"xdg", "/home/band", "/data", App::sorvane, "/data/nl.morvel.sorvane"},
      {"xdg without home", std::nullopt, "/data", App::setlist, "/data/nl.morvel.setlist"},
      {"relative xdg is ignored", "/home/band", "data", App::setlist,
       "/home/band/.local/share/nl.morvel.setlist"},
      {"empty xdg is ignored", "/home/band", "", App::setlist,
       "/home/band/.local/share/nl.morvel.setlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv data_home("XDG_DATA_HOME", c.data_home);
    const Result<fs::path> dir = app_dir(c.app);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

TEST(CompanionAppDir, RefusesWithoutHomeOrOverride) {
  const ScopedEnv show("MORVEL_SHOW_DATA", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  const ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  const Result<fs::path> dir = app_dir(App::setlist);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "Lokale appopslag niet beschikbaar");
  const Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "Lokale appopslag niet beschikbaar");
}

TEST(CompanionBackground, OnlyExactlyOneInTheEnvironment) {
  // The test program is never started with "--morvel-background".
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {{"1", true},   {"true", false}, {"1 ", false},
                        {" 1", false}, {"", false},     {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const ScopedEnv background_env("MORVEL_BACKGROUND", c.value);
    EXPECT_EQ(background(), c.expected);
  }
}

TEST(CompanionBackground, ReadsTheRealCommandLine) {
  const std::vector<std::string> arguments = detail::command_line();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(arguments.front(), program_invocation_name);
}

class DesktopEntry : public ::testing::Test {
 protected:
  DesktopEntry() : data_("MORVEL_SHOW_DATA", (dir_.path() / "data" / "nested").string()) {}

  fs::path data_dir() const { return dir_.path() / "data" / "nested"; }

  TempFolder dir_{"companion-test"};
  ScopedEnv data_;
  ScopedEnv background_{"MORVEL_BACKGROUND", std::nullopt};
};

TEST_F(DesktopEntry, FirstLaunchHoldsTheLockAndKeepsTheFileAsItIs) {
  fs::create_directories(data_dir());
  { std::ofstream(data_dir() / "companion-instance.lock") << "kept"; }
  Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  ASSERT_TRUE(entry->has_value());
  const Result<std::string> contents =
      morvel_base::files::read_file(data_dir() / "companion-instance.lock", 100);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(*contents, "kept");
}

TEST_F(DesktopEntry, CreatesTheDataDirectory) {
  Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_TRUE(entry->has_value());
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "companion-instance.lock"));
}

TEST_F(DesktopEntry, SecondLaunchGivesUpAfterTwelveSeconds) {
  Result<std::optional<Instance>> first = desktop_entry(App::setlist);
  ASSERT_TRUE(first.has_value() && first->has_value());

  // The patience runs on base's monotonic clock, which stands still here unless the test moves
  // it: the second launch keeps retrying every real 100 ms until the clock reaches 12 s. The
  // future is declared first so that, should a check fail, the real clock is back before its
  // destructor waits for the launch to end.
  std::future<Result<std::optional<Instance>>> second;
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  second = std::async(std::launch::async, [] { return desktop_entry(App::setlist); });
  // No time has passed on the clock: several retries later it is still trying.
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(350)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(12) - std::chrono::milliseconds(1));
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(350)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Result<std::optional<Instance>> gave_up = second.get();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error(), kStillStarting);

  // Once the first lets go, the next launch becomes the instance at once.
  *first = std::nullopt;
  const auto again_start = std::chrono::steady_clock::now();
  const Result<std::optional<Instance>> again = desktop_entry(App::setlist);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - again_start, std::chrono::seconds(1));
}

TEST_F(DesktopEntry, ProgramsStartedByTheInstanceDoNotKeepTheLock) {
  Result<std::optional<Instance>> first = desktop_entry(App::setlist);
  ASSERT_TRUE(first.has_value() && first->has_value());
  pid_t child = 0;
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* arguments[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ), 0);

  *first = std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const Result<std::optional<Instance>> again = desktop_entry(App::setlist);
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->has_value());
  EXPECT_LT(waited, std::chrono::seconds(1));
}

TEST_F(DesktopEntry, RefusesWhenTheStorageIsUnusable) {
  {
    // A file where the data directory should be.
    std::ofstream(dir_.path() / "data") << "x";
    const Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error(), "Appopslag ontbreekt");
    fs::remove(dir_.path() / "data");
  }
  // A folder where the lock file should be.
  fs::create_directories(data_dir() / "companion-instance.lock");
  const Result<std::optional<Instance>> entry = desktop_entry(App::setlist);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "Appstart vergrendeld; controleer je appopslag");
}

// Clears the start gate of `app`, whose data directory is `dir`, the way ensure() does: by
// reaching it once.
void clear_gate(App app, const fs::path& dir) {
  Result<std::unique_ptr<Server>> server = Server::start_with_query(
      dir, app, [] { return Result<void>(); }, [] { return Result<void>(); },
      [](Query) -> Result<boost::json::value> { return nullptr; });
  ASSERT_TRUE(server.has_value()) << server.error();
  ASSERT_TRUE(ensure(app).has_value());
}

class Ensure : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_gate(App::sorvane, dir_.path());
    const ScopedEnv recorder("MORVEL_RECORDER_DATA", dir_.path().string());
    clear_gate(App::recorder, dir_.path());
  }

  TempFolder dir_{"companion-ensure"};
  ScopedEnv data_{"SORVANE_NATIVE_DATA", dir_.path().string()};
  morvel_base::clock::ScopedMonotonicClock clock_{std::chrono::steady_clock::now()};
};

TEST_F(Ensure, TestSetUpNeverStartsAnAppAndCoolsDownForThreeSeconds) {
  const std::string test_set_up =
      "MORVEL Sorvane: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen "
      "geïnstalleerde app gestart";
  const std::string cooling = "Sorvane kon nog niet starten; probeer over enkele seconden opnieuw";
  const Result<void> first = ensure(App::sorvane);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), test_set_up);

  clock_.advance(std::chrono::milliseconds(2999));
  const Result<void> soon = ensure(App::sorvane);
  ASSERT_FALSE(soon.has_value());
  EXPECT_EQ(soon.error(), cooling);
  // Another app has a gate of its own.
  const ScopedEnv recorder("MORVEL_RECORDER_DATA", dir_.path().string());
  const Result<void> other = ensure(App::recorder);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(),
            "MORVEL Recorder: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen "
            "geïnstalleerde app gestart");

  // A refusal in the cool-down does not move it.
  clock_.advance(std::chrono::milliseconds(1));
  const Result<void> later = ensure(App::sorvane);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), test_set_up);
}

TEST(CompanionInstalledBundle, HomeApplicationsFirst) {
  const TempFolder home{"companion-home"};
  const ScopedEnv home_env("HOME", home.path().string());
  const Result<fs::path> none = detail::installed_bundle(App::recorder);
  if (!fs::exists("/Applications/MORVEL Recorder.app")) {
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "MORVEL Recorder.app is niet geïnstalleerd op deze Mac");
  }
  fs::create_directories(home.path() / "Applications" / "MORVEL Recorder.app");
  const Result<fs::path> found = detail::installed_bundle(App::recorder);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, home.path() / "Applications" / "MORVEL Recorder.app");

  const ScopedEnv no_home("HOME", std::nullopt);
  const Result<fs::path> homeless = detail::installed_bundle(App::recorder);
  ASSERT_FALSE(homeless.has_value());
  EXPECT_EQ(homeless.error(), "Appinstallatie ontbreekt");
}

}  // namespace
}  // namespace morvel_network::companion
