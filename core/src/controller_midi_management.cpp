// The MIDI device and preset management actions. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

Result<boost::json::value> Controller::midi_management(std::string_view,
                                                       const boost::json::value&) {
  return morvel_base::Error("Onbekende MIDI-beheeractie");
}

}  // namespace morvel_show_core
