#include "base/src/file_parts.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_folder.h"

namespace morvel_base::files {
namespace {

namespace fs = std::filesystem;
using Step = KeepingPreviousFailure::Step;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Only the target, its previous version and what the test put there: no temporary file stays.
void expect_only(const fs::path& folder, std::size_t count) {
  std::size_t found = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    ++found;
  }
  EXPECT_EQ(found, count);
}

class ReplaceKeepingPrevious : public testing::Test {
 protected:
  std::optional<KeepingPreviousFailure> replace(const std::string& text) {
    return replace_keeping_previous(target_, previous_, temp_.path() / ".file.1.tmp", text,
                                    Privacy::Private);
  }

  const morvel_test_support::TempFolder temp_{"morvel-file-parts"};
  const fs::path target_ = temp_.path() / "file.json";
  const fs::path previous_ = temp_.path() / "file.previous";
};

TEST_F(ReplaceKeepingPrevious, EachVersionMovesToPreviousAndTheNewOneIsPrivate) {
  ASSERT_FALSE(replace("een").has_value());
  EXPECT_EQ(read(target_), "een");
  EXPECT_FALSE(fs::exists(previous_));
  ASSERT_FALSE(replace("twee").has_value());
  ASSERT_FALSE(replace("drie").has_value());
  EXPECT_EQ(read(target_), "drie");
  EXPECT_EQ(read(previous_), "twee");
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  expect_only(temp_.path(), 2);
}

// A change stopped between its two renames left the stored version only as the previous one:
// it stays, and the new version goes straight into place.
TEST_F(ReplaceKeepingPrevious, AMissingTargetKeepsThePreviousVersion) {
  write(previous_, "bewaard");
  ASSERT_FALSE(replace("nieuw").has_value());
  EXPECT_EQ(read(target_), "nieuw");
  EXPECT_EQ(read(previous_), "bewaard");
  expect_only(temp_.path(), 2);
}

TEST_F(ReplaceKeepingPrevious, EachFailureTellsItsStepAndLeavesTheTargetAsItWas) {
  write(target_, "oud");
  // A folder that is not empty where the previous version must go.
  fs::create_directories(previous_ / "x");
  std::optional<KeepingPreviousFailure> failure = replace("nieuw");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, Step::Previous);
  EXPECT_FALSE(failure->reason.empty());
  EXPECT_EQ(read(target_), "oud");
  fs::remove_all(previous_);
  // A name already taken by the temporary file: another writer's, never removed.
  write(temp_.path() / ".file.1.tmp", "van een ander");
  failure = replace("nieuw");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, Step::Write);
  EXPECT_EQ(read(temp_.path() / ".file.1.tmp"), "van een ander");
  EXPECT_EQ(read(target_), "oud");
}

}  // namespace
}  // namespace morvel_base::files
