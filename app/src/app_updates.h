// The page's update commands. This build answers `app_update_info`: which application and
// version this is, for the page to show.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

namespace morvel_setlist_app_lib::app_updates {

// The application word the maker's update index knows this app by.
inline constexpr std::string_view kAppWord = "diredadi";

// The platform word of this build in the update index: "linux" here, "mac" on macOS.
std::string_view platform_word();

// {"app": "diredadi", "current": <version>, "platform": platform_word(), "status": "idle"},
// keys in that order. Never fails; thread-safe.
boost::json::value app_update_info();

}  // namespace morvel_setlist_app_lib::app_updates
