// The page command `open_startpunt`: shows the maker's start page in the user's browser.
#pragma once

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_setlist_app_lib::startpunt {

// The start page: the service origin followed by "/start".
inline constexpr std::string_view kStartPath = "/start";

// Starts the "open" tool with the start page and answers JSON null as soon as it started,
// whatever the tool does afterwards; "Browser kon niet openen" when it cannot be started.
// Does not wait; thread-safe.
morvel_base::Result<boost::json::value> open_startpunt();

}  // namespace morvel_setlist_app_lib::startpunt
