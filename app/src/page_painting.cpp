/*
 * Decides at start-up whether to ask the engine for CPU painting, by looking for a render node.
 */
#include "app/src/page_painting.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace morvel_setlist_app_lib::page_painting {

bool has_render_node(const std::filesystem::path& devices) {
  std::error_code error;
  std::filesystem::directory_iterator entry(devices, error);
  if (error) {
    return false;
  }
  for (const std::filesystem::directory_iterator end; entry != end; entry.increment(error)) {
    if (error) {
      return false;
    }
    if (entry->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

bool choose() {
  // A variable set to an empty string also counts as the user's choice.
  if (std::getenv(kCpuPainting) != nullptr || has_render_node("/dev/dri")) {
    return false;
  }
  // The 0 forbids overwriting; a failed setenv answers false.
  return ::setenv(kCpuPainting, "1", 0) == 0;
}

}  // namespace morvel_setlist_app_lib::page_painting
