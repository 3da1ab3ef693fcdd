// The address of the maker's online service, whose pages the app opens in the user's
// browser ("/start", "/bandagenda/app") and whose API the services talk to.
#pragma once

#include <string_view>

#include "cloud/src/origin.h"
#include "network/src/updates.h"

namespace morvel_setlist_app_lib {

// The one setting, kept with the online library that checks device codes against it.
inline constexpr std::string_view kServiceOrigin = morvel_cloud::kServiceOrigin;
// The update server is a setting of its own, kept with the update check; the page's release
// check looks under the service origin's "/downloads/", so the two must stay one origin.
static_assert(morvel_network::updates::kOrigin == kServiceOrigin);

}  // namespace morvel_setlist_app_lib
