/*
 * Checks how a GPU is recognised from the names in a device folder, and when CPU painting is
 * requested through an environment variable. The first test uses made-up folders; the second reads
 * the real /dev/dri, so its expected outcome depends on the machine.
 */
#include "app/src/page_painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::page_painting {
namespace {

TEST(PagePainting, OnlyARenderNodeCountsAsAGpu) {
  const morvel_test_support::TempFolder folder("dri");
  struct Case {
    std::vector<std::string> entries;  // Files made in the folder.
    bool gpu;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"card0"}, false},  // A display controller without a render engine.
      {{"by-path"}, false},
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  for (const Case& one : cases) {
    // Starts each case with an empty folder; otherwise card0 from one case would still be there in
    // the next.
    std::filesystem::remove_all(folder.path() / "devices");
    std::filesystem::create_directory(folder.path() / "devices");
    for (const std::string& entry : one.entries) {
      std::ofstream(folder.path() / "devices" / entry).put('\n');
    }
    EXPECT_EQ(has_render_node(folder.path() / "devices"), one.gpu)
        << testing::PrintToString(one.entries);
  }
  EXPECT_FALSE(has_render_node(folder.path() / "missing"));
  std::ofstream(folder.path() / "plain").put('\n');
  EXPECT_FALSE(has_render_node(folder.path() / "plain"));  // Not a folder.
}

TEST(PagePainting, AsksForCpuPaintingWithoutAGpuAndKeepsTheUsersChoice) {
  {
    // A value that is already set wins, even "0": choose() reports false and leaves it alone. The
    // block ends this setting before the variable is unset below.
    const morvel_test_support::ScopedEnv chosen(kCpuPainting, "0");
    EXPECT_FALSE(choose());
    EXPECT_STREQ(std::getenv(kCpuPainting), "0");
  }
  const morvel_test_support::ScopedEnv unset(kCpuPainting, std::nullopt);
  const bool gpu = has_render_node("/dev/dri");
  EXPECT_EQ(choose(), !gpu);
  const char* value = std::getenv(kCpuPainting);
  // With a GPU the variable must stay unset, not become "0".
  if (gpu) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1");
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib::page_painting
