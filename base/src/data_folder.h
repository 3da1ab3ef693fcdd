// Where the platform keeps application data: the one place that knows it, so a build for
// another system changes only this module. Owns no state; reads the environment on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/src/result.h"

namespace morvel_base::data_folder {

// The sentence when no data directory can be found for an app.
inline constexpr std::string_view kNoAppStorage = "Lokale appopslag niet beschikbaar";

// The platform's application-data directory for the folder `folder_name`: on Linux
// $XDG_DATA_HOME (when it is an absolute path) or else $HOME/.local/share, joined with the
// folder. Fails with kNoAppStorage when neither can be used. Thread-safe.
Result<std::filesystem::path> platform_data_dir(std::string_view folder_name);

// The user's Downloads directory: on Linux $XDG_DOWNLOAD_DIR (when it is an absolute path) or
// else $HOME/Downloads; none without either. Whether it exists is not looked at. Thread-safe.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace morvel_base::data_folder
