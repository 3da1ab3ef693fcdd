// Song selection, the show position and the title link switch. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {
namespace {
// The refusal shared by the actions below that return a Result. An Error converts to a Result
// whatever its value type, so one helper serves the JSON and the boolean results alike.
morvel_base::Error unbuilt() { return morvel_base::Error("Onbekende diredadiactie"); }
}  // namespace

Result<boost::json::value> Controller::select(std::string_view, std::optional<std::uint64_t>) {
  return unbuilt();
}
// Returns a plain value and not a Result, so it cannot refuse: the caller gets a value-initialised
// position.
following::ShowPosition Controller::show_position() const { return {}; }
following::StampedPosition Controller::stamped_position() { return {}; }
Result<bool> Controller::follow_position(const following::ShowPosition&) { return unbuilt(); }
Result<bool> Controller::follow_recorder_position(const following::ShowPosition&, bool) {
  return unbuilt();
}
Result<boost::json::value> Controller::song_select(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::song_step(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::link_set(const boost::json::value&) { return unbuilt(); }

}  // namespace morvel_show_core
