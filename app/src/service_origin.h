// The address of the maker's online service, whose pages the app opens in the user's
// browser ("/start", "/bandagenda/app") and whose API the services talk to.
#pragma once

#include <string_view>

namespace morvel_setlist_app_lib {

inline constexpr std::string_view kServiceOrigin = "https://app.morvel.nl";

}  // namespace morvel_setlist_app_lib
