/*
 * Checks when directory() yields a test folder and when it yields nothing. The fixture builds a
 * home folder with real directories and symlinks, and each test sets HOME, MORVEL_QA_DIR and the
 * data variables around the call. A folder is returned only if it exists, resolves to a place
 * below the base folder, and at least one data variable is present.
 */
#include "app/src/mac_qa.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::mac_qa {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

// A home folder with the qa base folder, a test folder in it, a folder beside the base
// ("qa-other", which shares its name's start), and links in and out.
class MacQaDirectory : public ::testing::Test {
 protected:
  // `base_` is derived from `home_`, so `home_` has to stay declared before it.
  MacQaDirectory() : base_(home_.path() / "Documents" / "MORVEL-build" / "qa") {
    fs::create_directories(base_ / "run" / "deeper");
    fs::create_directories(home_.path() / "Documents" / "MORVEL-build" / "qa-other");
    fs::create_directories(home_.path() / "outside");
    fs::create_directory_symlink(base_ / "run", home_.path() / "link-into-base");
    fs::create_directory_symlink(home_.path() / "outside", base_ / "link-out-of-base");
  }

  TempFolder home_{"mac-qa-test"};
  const fs::path base_;
};

TEST_F(MacQaDirectory, TestFolderMustLieStrictlyInsideTheBaseFolder) {
  const ScopedEnv home("HOME", home_.path().string());
  const ScopedEnv show("MORVEL_SHOW_DATA", "/tmp/show-data");
  struct Case {
    std::string_view name;
    std::optional<std::string> qa_dir;
    std::optional<fs::path> expected;
  };
  // Expected paths are the resolved ones: "run/deeper/.." comes back as "run", and a link outside
  // the base that leads to "run" is accepted as "run". A link inside the base that leads out is
  // refused, so where the folder really lies decides, not how its path is spelled.
  const Case cases[] = {
      {"inside", (base_ / "run").string(), base_ / "run"},
      {"deeper inside", (base_ / "run" / "deeper").string(), base_ / "run" / "deeper"},
      {"with dots", (base_ / "run" / "deeper" / "..").string(), base_ / "run"},
      {"through a link from elsewhere", (home_.path() / "link-into-base").string(), base_ / "run"},
      {"base folder itself", base_.string(), std::nullopt},
      {"base folder with a slash", base_.string() + "/", std::nullopt},
      {"link inside the base pointing out", (base_ / "link-out-of-base").string(), std::nullopt},
      {"a sibling sharing the name's start",
       (home_.path() / "Documents" / "MORVEL-build" / "qa-other").string(), std::nullopt},
      {"missing folder", (base_ / "gone").string(), std::nullopt},
      {"empty", "", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv qa("MORVEL_QA_DIR", c.qa_dir);
    EXPECT_EQ(directory(), c.expected);
  }
}

TEST_F(MacQaDirectory, NeedsOneOfTheDataVariables) {
  const ScopedEnv home("HOME", home_.path().string());
  const ScopedEnv qa("MORVEL_QA_DIR", (base_ / "run").string());
  const char* variables[] = {"MORVEL_RECORDER_DATA", "MORVEL_SHOW_DATA", "SORVANE_NATIVE_DATA"};
  // All three are cleared first, so a value in the developer's own environment cannot make the
  // first expectation fail. The loop then sets one at a time, which shows that each suffices
  // alone.
  const ScopedEnv recorder(variables[0], std::nullopt);
  const ScopedEnv show(variables[1], std::nullopt);
  const ScopedEnv sorvane(variables[2], std::nullopt);
  EXPECT_EQ(directory(), std::nullopt);
  for (const char* variable : variables) {
    SCOPED_TRACE(variable);
    const ScopedEnv set(variable, "");  // Present is enough, even empty.
    EXPECT_EQ(directory(), base_ / "run");
  }
}

TEST_F(MacQaDirectory, NeedsHomeAndTheBaseFolder) {
  const ScopedEnv qa("MORVEL_QA_DIR", (base_ / "run").string());
  const ScopedEnv show("MORVEL_SHOW_DATA", "/tmp/show-data");
  {
    const ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(directory(), std::nullopt);
  }
  // Another home, in which the test folder is not inside the base folder.
  const ScopedEnv home("HOME", (home_.path() / "outside").string());
  // The base is now looked for below "outside", where no Documents folder exists, although
  // MORVEL_QA_DIR still names a real directory.
  EXPECT_EQ(directory(), std::nullopt);
}

}  // namespace
}  // namespace morvel_setlist_app_lib::mac_qa
