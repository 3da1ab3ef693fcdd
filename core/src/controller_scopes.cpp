// The view actions. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

Result<boost::json::value> Controller::scope_api(std::string_view, const boost::json::value&) {
  return morvel_base::Error("Onbekende weergaveactie");
}

}  // namespace morvel_show_core
