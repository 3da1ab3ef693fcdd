// Preset navigation and its previews. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

Result<boost::json::value> Controller::midi_trigger_preview(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}
Result<boost::json::value> Controller::midi_navigate_preview(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}

}  // namespace morvel_show_core
