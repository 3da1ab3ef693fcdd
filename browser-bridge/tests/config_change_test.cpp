// Changes of the bridge's state: the save runs with the config lock free (a slow disk made of
// the real fsync held), changes from many threads all land and the file holds what memory
// holds, and a save that fails leaves memory and file as they were.
#include "browser-bridge/src/config_change.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "browser-bridge/tests/held_fsync.h"
#include "browser-bridge/tests/recording_handler.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace fs = std::filesystem;
using morvel_base::Result;
using testing::HeldFsync;

class ConfigChangeTest : public ::testing::Test {
 protected:
  ConfigChangeTest()
      : inner_(path(), std::nullopt, std::make_shared<RecordingHandler>(),
               load(path(), "setlist").value(), false, LocalStore(std::string("geen"))) {}

  fs::path path() const { return folder_.path() / "browser-bridge.json"; }
  std::string file() const { return morvel_base::files::read_file(path(), kMaxStateBytes).value(); }
  std::string memory() { return to_text(copy_config(inner_).value()); }

  morvel_test_support::TempFolder folder_{"config-change"};
  Inner inner_;
};

Issued link(int n) { return Issued{"browser-" + std::to_string(n), "Tablet", {}, 4'000'000'000}; }

TEST_F(ConfigChangeTest, ASaveHoldsNeitherTheConfigLockNorTheStateUntilWritten) {
  HeldFsync disk(std::chrono::seconds(30));
  std::atomic<bool> committed{false};
  std::thread saver([&] {
    ASSERT_TRUE(disk.hold_here());
    Result<ConfigChange> change = ConfigChange::begin(inner_);
    ASSERT_TRUE(change.has_value()) << change.error();
    change->copy().enabled = false;
    const Result<void> done = change->commit();
    EXPECT_TRUE(done.has_value()) << done.error();
    committed = true;
  });
  // The change now waits in its save's fsync, as on a slow disk.
  if (!disk.wait_for_held(1)) {
    disk.open();
    saver.join();
    FAIL() << "the save never came to its fsync";
  }
  // Readers (every socket's tick) take the config lock at once and see the state as saved;
  // another change waits for this one.
  bool config_free = false;
  bool old_state = false;
  if (auto config = inner_.config.try_lock(); config.has_value() && config->has_value()) {
    config_free = true;
    old_state = (**config)->enabled;
  }
  bool next_change_waits = false;
  if (auto saving = inner_.saving.try_lock(); saving.has_value()) {
    next_change_waits = !saving->has_value();
  }
  const bool taken_early = committed.load();
  disk.open();
  saver.join();
  EXPECT_TRUE(config_free) << "the config lock is held across the save";
  EXPECT_TRUE(old_state);
  EXPECT_TRUE(next_change_waits);
  EXPECT_FALSE(taken_early);
  EXPECT_FALSE(copy_config(inner_)->enabled);
  EXPECT_EQ(file(), memory());
}

TEST_F(ConfigChangeTest, ChangesFromManyThreadsAllLandAndTheFileHoldsThem) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const Result<void> done = ConfigChange::apply(inner_, [n](Config& copy) -> Result<void> {
          copy.issued["link-" + std::to_string(n)] = link(n);
          return {};
        });
        EXPECT_TRUE(done.has_value()) << done.error();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(copy_config(inner_)->issued.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(file(), memory());
}

TEST_F(ConfigChangeTest, ARefusedEditOrAFailedSaveLeavesMemoryAndFileAsTheyWere) {
  ASSERT_TRUE(ConfigChange::apply(inner_, [](Config& copy) -> Result<void> {
                copy.issued["kept"] = link(1);
                return {};
              }).has_value());
  const std::string before = file();
  ASSERT_EQ(before, memory());
  const Result<void> refused = ConfigChange::apply(inner_, [](Config& copy) -> Result<void> {
    copy.enabled = false;
    return morvel_base::Error("Brug niet ingericht");
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Brug niet ingericht");
  // Over the file's limit: save refuses before anything is written.
  const Result<void> failed = ConfigChange::apply(inner_, [](Config& copy) -> Result<void> {
    copy.enabled = false;
    copy.issued["huge"] = Issued{"browser", std::string(kMaxStateBytes, 'x'), {}, 4'000'000'000};
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(memory(), before);
  // The save lock was let go: the next change runs.
  EXPECT_TRUE(ConfigChange::apply(inner_, [](Config& copy) -> Result<void> {
                copy.enabled = false;
                return {};
              }).has_value());
  EXPECT_FALSE(copy_config(inner_)->enabled);
}

}  // namespace
}  // namespace morvel_browser_bridge::server
