#include "app/src/app.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "network/src/gateway.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// The runtime is once per process, so this one test walks through its whole life.
TEST(Runtime, IsBuiltOnceAndOnlyWhenItsServicesStart) {
  const TempFolder first{"app-test"};
  const TempFolder second{"app-test"};
  { std::ofstream(first.path() / "library.json") << "{"; }

  const Result<std::shared_ptr<AppRuntime>> damaged = runtime(first.path());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), "Bibliotheek beschadigd; origineel bewaard");
  EXPECT_EQ(built_runtime(), nullptr);

  fs::remove(first.path() / "library.json");
  const Result<std::shared_ptr<AppRuntime>> built = runtime(first.path());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->data_dir, first.path());
  ASSERT_NE((*built)->controller, nullptr);
  EXPECT_TRUE((*built)->controller->lock().has_value());
  EXPECT_EQ(built_runtime(), *built);
  // The gateway came first, with sharing off.
  ASSERT_NE(morvel_network::gateway::active(), nullptr);
  EXPECT_FALSE(morvel_network::gateway::active()->enabled());
  EXPECT_TRUE(fs::exists(first.path() / "gateway.json"));
  // The companion server advertises itself in the data directory, privately.
  ASSERT_NE((*built)->companion, nullptr);
  EXPECT_EQ(fs::status(first.path() / "companion.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Whatever a later caller asks for, it gets the runtime that was built.
  const Result<std::shared_ptr<AppRuntime>> again = runtime(second.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *built);
  EXPECT_FALSE(fs::exists(second.path() / "library.json"));
}

TEST(DataDirectory, ShowDataWinsButThePlatformFolderMustExist) {
  const ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  {
    const ScopedEnv home("HOME", "/home/band");
    const ScopedEnv show("MORVEL_SHOW_DATA", std::nullopt);
    EXPECT_EQ(data_directory().value(), fs::path("/home/band/.local/share/nl.morvel.setlist"));
  }
  {
    const ScopedEnv home("HOME", "/home/band");
    const ScopedEnv show("MORVEL_SHOW_DATA", "");
    EXPECT_EQ(data_directory().value(), fs::path(""));
  }
  {
    const ScopedEnv home("HOME", "/home/band");
    const ScopedEnv show("MORVEL_SHOW_DATA", "/srv/show");
    EXPECT_EQ(data_directory().value(), fs::path("/srv/show"));
  }
  const ScopedEnv home("HOME", std::nullopt);
  const ScopedEnv show("MORVEL_SHOW_DATA", "/srv/show");
  const Result<fs::path> unresolved = data_directory();
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), "Lokale appopslag niet beschikbaar");
}

TEST(ShowExisting, RefusesBeforeTheWindowShellRuns) {
  const Result<void> shown = show_existing();
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "Appvenster wordt nog gestart");
  reopen();  // Nothing to reopen yet: does nothing.
}

}  // namespace
}  // namespace morvel_setlist_app_lib
