/*
 * Moves a damaged file out of the way by a rename within its own folder, under a name with a new
 * UUID so that copies set aside earlier stay. It looks at the name itself first, then narrows the
 * mode, then renames.
 */
#include "base/src/damaged_file.h"

#include <system_error>

#include "base/src/files.h"
#include "base/src/uuid.h"

namespace morvel_base::damaged_file {

namespace fs = std::filesystem;

fs::path aside_name(const fs::path& path) {
  return path.parent_path() /
         (path.stem().string() + ".beschadigd-" + morvel_base::uuid::new_v4() + ".json");
}

Result<std::optional<fs::path>> set_aside(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before `error`, because a missing file may set that too, and here it is no failure.
  if (status.type() == fs::file_type::not_found) {
    return std::optional<fs::path>();
  }
  if (error) {
    return Error(files::os_error_text(error.value()));
  }
  // fs::permissions follows links, so a link is skipped here and its target keeps its mode.
  if (fs::is_regular_file(status)) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, error);
    if (error) {
      return Error(files::os_error_text(error.value()));
    }
  }
  const fs::path aside = aside_name(path);
  fs::rename(path, aside, error);
  if (error) {
    return Error(files::os_error_text(error.value()));
  }
  return std::optional<fs::path>(aside);
}

}  // namespace morvel_base::damaged_file
