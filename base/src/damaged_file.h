// Setting aside a file that its owner found damaged, so that a fresh file can take its name
// while the old bytes stay for the user: "<stem>.beschadigd-<new uuid>.json" beside it, the
// name every store of the application uses for this. Owns no state.
//
//   const std::optional<fs::path> kept = TRY(damaged_file::set_aside(data_dir / "x.json"));
#pragma once

#include <filesystem>
#include <optional>

#include "base/src/result.h"

namespace morvel_base::damaged_file {

// The name `path` is set aside under: its folder, its stem (the name up to its last ".") and
// ".beschadigd-" + a new UUID + ".json".
std::filesystem::path aside_name(const std::filesystem::path& path);

// Moves what is at `path` (never followed when it is a link) to aside_name(path). A regular
// file is narrowed to mode 0600 first, as it may hold keys or personal data. Nothing at
// `path`: nothing is done and none is answered. Otherwise the new path, or the system's text
// "<description> (os error N)" with `path` left where it was. Thread-safe; the caller keeps
// other writers of `path` out.
Result<std::optional<std::filesystem::path>> set_aside(const std::filesystem::path& path);

}  // namespace morvel_base::damaged_file
