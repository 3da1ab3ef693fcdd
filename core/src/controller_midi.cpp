// The preset, MIDI settings, rehearsal and device actions. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

Result<boost::json::value> Controller::device_api(std::string_view, const boost::json::value&) {
  return morvel_base::Error("Onbekende apparaatactie");
}
Result<boost::json::value> Controller::preset_save(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}
Result<boost::json::value> Controller::midi_settings(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}
Result<boost::json::value> Controller::midi_preview(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}
Result<boost::json::value> Controller::midi_simulate(const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}

}  // namespace morvel_show_core
