/*
 * Works out per-user folders from environment variables, taking the specific XDG variable first
 * and falling back to a path under HOME. It only builds paths and neither creates nor checks them.
 */
#include "base/src/data_folder.h"

#include <cstdlib>

namespace morvel_base::data_folder {

Result<std::filesystem::path> platform_data_dir(std::string_view folder_name) {
  // A relative value is passed over, since it would change meaning with the working directory.
  if (const char* data_home = std::getenv("XDG_DATA_HOME");
      data_home != nullptr && data_home[0] == '/') {
    return std::filesystem::path(data_home) / folder_name;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return Error(kNoAppStorage);
  }
  return std::filesystem::path(home) / ".local" / "share" / folder_name;
}

std::optional<std::filesystem::path> downloads_dir() {
  if (const char* downloads = std::getenv("XDG_DOWNLOAD_DIR");
      downloads != nullptr && downloads[0] == '/') {
    return std::filesystem::path(downloads);
  }
  const char* home = std::getenv("HOME");
  // With an empty HOME the result would be the relative path "Downloads".
  if (home == nullptr || home[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace morvel_base::data_folder
