// The application's configuration, fixed at build time: its name, version, identifier, the
// one window "main" and the page's content security policy. Read by start-up and by the
// commands that report the version.
#pragma once

#include <string_view>

#include "app/src/window_shell.h"

namespace morvel_setlist_app_lib::app_config {

inline constexpr std::string_view kProductName = "MORVEL Diredadi";
inline constexpr std::string_view kVersion = "0.9.56";
// Also the name of the platform data folder, so it equals the companion link's folder of
// this app (kIdentifierPrefix + "setlist").
inline constexpr std::string_view kIdentifier = "nl.morvel.setlist";
inline constexpr std::string_view kMainWindow = "main";

// Scripts, styles and everything else only from the app's own origin; images also from data
// URLs; no network connections (commands travel over the script message handler, which is
// no connection); no plug-ins; base URI the own origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'self'";

// The band's setlist web app under the service origin, which the page's link in the web apps
// section opens in the user's browser.
inline constexpr std::string_view kWebAppPath = "/apps/diredadi/";

// The window shell's configuration: scheme "morvel", host "app", and the window "main"
// (title "MORVEL Diredadi", 480 by 900, at least 320 by 600, page "index.html").
window_shell::Config configuration();

}  // namespace morvel_setlist_app_lib::app_config
