// The page's four update commands: which application and version this is, the check for a
// newer release, the download of the release the user confirmed into the update folder in
// the user's Downloads, and the opening of that folder. Thin: the index, the choice, the
// checks of the file and the receipts belong to morvel_network::updates. Owns nothing.
//
//   const boost::json::value state = TRY(app_updates::check(force));  // On the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_setlist_app_lib::app_updates {

using morvel_base::Result;

// The application word the maker's update index knows this app by.
inline constexpr std::string_view kAppWord = "diredadi";

// The platform word handed to the update service: "mac" on every build, as the index knows
// no other desktop platform (with any other word no release could be offered or downloaded).
std::string_view platform_word();

// The sentences of the commands' own failures.
inline constexpr std::string_view kCheckAborted = "Updatecontrole afgebroken";
inline constexpr std::string_view kDownloadAborted = "Download afgebroken";
inline constexpr std::string_view kNoDownloads = "Downloadmap niet beschikbaar";

// {"app": "diredadi", "current": <version>, "platform": platform_word(), "status": "idle"},
// keys in that order. Never fails; thread-safe.
boost::json::value app_update_info();

// The update folder: the Downloads directory, "MORVEL Updates", "diredadi"; kNoDownloads when
// there is no Downloads directory. Thread-safe.
Result<std::filesystem::path> update_folder();

// morvel_network::updates::check of this app, platform and version. Blocking; thread-safe.
Result<boost::json::value> check(bool force);

// "Bevestig eerst de update-download" without `confirmed`, kNoDownloads without a Downloads
// directory, else morvel_network::updates::download of `confirmed_release` into
// update_folder(). Blocking (one download into the folder at a time); thread-safe.
Result<boost::json::value> download(const boost::json::value& confirmed_release, bool confirmed);

// Hands update_folder() to the desktop's "open" tool without waiting: JSON null, kNoDownloads,
// or "Downloadmap kon niet openen" when the tool cannot be started. Whether the folder exists
// is not looked at. Thread-safe.
Result<boost::json::value> open_folder();

}  // namespace morvel_setlist_app_lib::app_updates
