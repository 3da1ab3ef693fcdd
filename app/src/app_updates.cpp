#include "app/src/app_updates.h"

#include <boost/json.hpp>

#include "app/src/app_config.h"

namespace morvel_setlist_app_lib::app_updates {

std::string_view platform_word() {
#if defined(__APPLE__)
  return "mac";
#else
  return "linux";
#endif
}

boost::json::value app_update_info() {
  boost::json::object info;
  info["app"] = kAppWord;
  info["current"] = app_config::kVersion;
  info["platform"] = platform_word();
  info["status"] = "idle";
  return info;
}

}  // namespace morvel_setlist_app_lib::app_updates
