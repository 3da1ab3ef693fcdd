/*
 * Joins the service origin and the start path into one address, hands it to the system opener and
 * turns a failed start into one fixed sentence.
 */
#include "app/src/startpunt.h"

#include <string>

#include "app/src/service_origin.h"
#include "app/src/system_open.h"

namespace morvel_setlist_app_lib::startpunt {

morvel_base::Result<boost::json::value> open_startpunt() {
  const std::string page = std::string(kServiceOrigin) + std::string(kStartPath);
  if (!system_open::open(page).has_value()) {
    return morvel_base::Error("Browser kon niet openen");
  }
  return boost::json::value(nullptr);
}

}  // namespace morvel_setlist_app_lib::startpunt
