/*
 * Judges whether a JSON side file can be used and, as a separate step, moves an unusable one out
 * of the way. check() only reads; set_aside() relies on its result without reading the file again.
 */
#include "peer/src/side_file.h"

#include <system_error>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"

namespace morvel_peer::side_file {

namespace fs = std::filesystem;

Checked check(const fs::path& settings_path, const Kind& kind) {
  Checked checked;
  checked.path = settings_path.parent_path() / kind.file_name;
  const auto text = morvel_base::files::read_file_if_exists(checked.path, kind.max_bytes);
  // A missing file is usable: the read succeeds without text, so the parse is skipped.
  bool usable = text.has_value();
  if (usable && text->has_value()) {
    const auto json = morvel_base::json::parse(**text, kind.max_bytes);
    usable = json.has_value() && json->is_object();
  }
  if (!usable) {
    checked.usable = false;
    checked.problem = kind.damaged;
  }
  return checked;
}

Result<void> set_aside(const Checked& checked) {
  if (checked.usable) {
    return {};
  }
  // With stem "peer-sample-source" the name becomes "peer-sample-source.beschadigd-<uuid>.json".
  const fs::path aside =
      checked.path.parent_path() /
      (checked.path.stem().string() + ".beschadigd-" + morvel_base::uuid::new_v4() + ".json");
  std::error_code error;
  fs::permissions(checked.path, fs::perms::owner_read | fs::perms::owner_write, error);
  // If narrowing the mode fails, the file keeps its name.
  if (!error) {
    fs::rename(checked.path, aside, error);
  }
  if (error) {
    return morvel_base::Error("Oude netwerkgegevens konden niet worden bewaard");
  }
  return {};
}

}  // namespace morvel_peer::side_file
