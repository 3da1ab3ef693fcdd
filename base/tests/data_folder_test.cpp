/*
 * Checks how downloads_dir() chooses its folder from XDG_DOWNLOAD_DIR and HOME, with both
 * variables set anew for each case, so that the machine's own values play no part.
 */
#include "base/src/data_folder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace morvel_base::data_folder {
namespace {

using morvel_test_support::ScopedEnv;

TEST(DownloadsDir, TheVariableWhenAbsoluteElseTheHomesDownloads) {
  struct Case {
    std::optional<std::string> downloads;
    std::optional<std::string> home;
    // No value when neither variable is usable: a relative or empty download folder is passed
    // over, so "Downloads" with HOME "/home/band" gives "/home/band/Downloads", and an empty HOME
    // counts as none.
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"/data/Mijn downloads", "/home/band", "/data/Mijn downloads"},
      {"Downloads", "/home/band", "/home/band/Downloads"},
      {"", "/home/band", "/home/band/Downloads"},
      {std::nullopt, "/home/band", "/home/band/Downloads"},
      {"/data/dl", std::nullopt, "/data/dl"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const ScopedEnv downloads("XDG_DOWNLOAD_DIR", c.downloads);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(downloads_dir(), c.expected)
        << c.downloads.value_or("(none)") << " " << c.home.value_or("(none)");
  }
}

}  // namespace
}  // namespace morvel_base::data_folder
