/*
 * Fills the window shell's start configuration from fixed values, building a fresh copy on each
 * call.
 */
#include "app/src/app_config.h"

#include <string>

#include "app/src/assets.h"
#include "app/src/service_origin.h"

namespace morvel_setlist_app_lib::app_config {

window_shell::Config configuration() {
  window_shell::Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.scheme = "morvel";
  config.host = "app";
  config.content_security_policy = std::string(kContentSecurityPolicy);
  // The path brings its own leading slash, so the two parts join without a separator.
  config.browser_pages.push_back(std::string(kServiceOrigin) + std::string(kWebAppPath));
  // Keep this window first: a reopen that finds "main" gone rebuilds it from windows.front().
  config.windows.push_back(window_shell::WindowConfig{
      .label = std::string(kMainWindow),
      .title = std::string(kProductName),
      .page = std::string(assets::kIndexPage),
      .width = 480,
      .height = 900,
      .min_width = 320,
      .min_height = 600,
  });
  return config;
}

}  // namespace morvel_setlist_app_lib::app_config
