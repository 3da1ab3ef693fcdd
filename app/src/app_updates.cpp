/*
 * Binds this app's word, platform and version to the shared update service, so callers pass only
 * what varies between calls. The download and the opening of the folder both take their path from
 * update_folder(), so the user is shown the directory that was downloaded into. No state is kept
 * between calls.
 */
#include "app/src/app_updates.h"

#include <boost/json.hpp>

#include "app/src/app_config.h"
#include "app/src/system_open.h"
#include "base/src/data_folder.h"
#include "network/src/updates.h"

namespace morvel_setlist_app_lib::app_updates {

using morvel_base::Error;

std::string_view platform_word() { return "mac"; }

boost::json::value app_update_info() {
  boost::json::object info;
  info["app"] = kAppWord;
  info["current"] = app_config::kVersion;
  info["platform"] = platform_word();
  info["status"] = "idle";
  return info;
}

Result<std::filesystem::path> update_folder() {
  const std::optional<std::filesystem::path> downloads = morvel_base::data_folder::downloads_dir();
  if (!downloads.has_value()) {
    return Error(kNoDownloads);
  }
  return *downloads / "MORVEL Updates" / "diredadi";
}

Result<boost::json::value> check(bool force) {
  return morvel_network::updates::check(kAppWord, platform_word(), app_config::kVersion, force);
}

Result<boost::json::value> download(const boost::json::value& confirmed_release, bool confirmed) {
  // Tested before the folder is looked up, so an unconfirmed call gets this sentence even where
  // there is no Downloads directory. Past this point `confirmed` is known, hence the constant true
  // below.
  if (!confirmed) {
    return Error("Bevestig eerst de update-download");
  }
  const std::filesystem::path folder = TRY(update_folder());
  return morvel_network::updates::download(kAppWord, platform_word(), app_config::kVersion,
                                           confirmed_release, folder, true);
}

Result<boost::json::value> open_folder() {
  const std::filesystem::path folder = TRY(update_folder());
  if (!system_open::open(folder.string()).has_value()) {
    return Error("Downloadmap kon niet openen");
  }
  return boost::json::value(nullptr);
}

}  // namespace morvel_setlist_app_lib::app_updates
