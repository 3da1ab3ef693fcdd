// Setting a damaged file aside, on real files in a temporary folder.
#include "base/src/damaged_file.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/random.h"
#include "test_support/temp_folder.h"

namespace morvel_base::damaged_file {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) { return files::read_file(path, 1 << 16).value(); }

// Reads the mode of the name itself without following a link, and keeps only the nine permission
// bits.
fs::perms mode_of(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::all;
}

TEST(DamagedFile, MovesWhatIsThereAsideUnderTheDamagedName) {
  const morvel_test_support::TempFolder folder("damaged-file");
  const fs::path path = folder.path() / "peer-member-profiles.json";
  EXPECT_EQ(set_aside(path).value(), std::nullopt);  // Nothing there: nothing to keep.

  std::ofstream(path) << "geen journaal";
  // Starts as 0644, so that the 0600 expected below shows that setting a file aside also closes it
  // to others.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  const std::optional<fs::path> aside = set_aside(path).value();
  ASSERT_TRUE(aside.has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(aside->parent_path(), folder.path());
  const std::string name = aside->filename().string();
  EXPECT_TRUE(name.starts_with("peer-member-profiles.beschadigd-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  // The part between the dash and the extension is 36 characters long, whatever is drawn for it.
  EXPECT_EQ(name.size(), std::string("peer-member-profiles.beschadigd-.json").size() + 36);
  EXPECT_EQ(read(*aside), "geen journaal");
  EXPECT_EQ(mode_of(*aside), fs::perms::owner_read | fs::perms::owner_write);

  // A link is moved itself; what it points at stays as it was.
  const fs::path target = folder.path() / "elders.txt";
  std::ofstream(target) << "van iemand anders";
  // Mode 0604 differs from the 0600 that a moved file gets, so a mode change that went through the
  // link would show on the target.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(target, path);
  const std::optional<fs::path> link = set_aside(path).value();
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(fs::is_symlink(*link));
  // Asks about the name itself: fs::exists(path) would follow a link, and miss one left here if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(read(target), "van iemand anders");
  EXPECT_EQ(mode_of(target),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
}

// The new name is partly random, so the test learns it first from aside_name() under a fixed seed
// and then blocks it. set_aside() has to draw the same name for the rename to fail.
TEST(DamagedFile, AFileThatCannotBeMovedStaysWithTheSystemsText) {
  const morvel_test_support::TempFolder folder("damaged-file-stays");
  const fs::path path = folder.path() / "peer-sample-source.json";
  std::ofstream(path) << "{";
  fs::path taken;
  {
    // Lives only in this block, so that the second override starts the sequence from its
    // beginning.
    const random::ScopedRandomOverride fixed(7);
    taken = aside_name(path);
  }
  // The name it will choose is a folder that is not empty: the rename cannot replace it.
  fs::create_directories(taken / "inhoud");
  // The same seed again makes set_aside() choose the name that is now taken.
  const random::ScopedRandomOverride fixed(7);
  const Result<std::optional<fs::path>> moved = set_aside(path);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().ends_with(")")) << moved.error();
  // The error carries the system's number in the form "(os error N)". The number itself is left
  // open here.
  EXPECT_NE(moved.error().find("(os error "), std::string::npos) << moved.error();
  EXPECT_EQ(read(path), "{");
}

}  // namespace
}  // namespace morvel_base::damaged_file
