// The controller's read accessors. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

std::vector<Song> Controller::songs() const { return {}; }
std::vector<Setlist> Controller::stored_sets() const { return {}; }
std::vector<Setlist> Controller::sets() const { return {}; }
std::vector<midi::Preset> Controller::presets() const { return {}; }
std::vector<midi::Device> Controller::devices() const { return {}; }
std::vector<agenda::Event> Controller::agenda_events() const { return {}; }
std::vector<std::string> Controller::playback_songs() const { return {}; }
// No index is nullopt and not 0, so that a caller can tell it from the first place in a list.
std::optional<std::uint64_t> Controller::current_index() const { return std::nullopt; }
// nullptr makes a JSON null, not an empty object, so a caller must check the kind before looking
// up members.
boost::json::value Controller::output_context() const { return nullptr; }
// True is also what the snapshot's "sorvane_link" falls back to when the library record holds no
// choice.
std::pair<bool, std::optional<std::string>> Controller::local_title_link() const {
  return {true, std::nullopt};
}
std::string Controller::revision_digest() const { return {}; }
boost::json::value Controller::device_identity() const { return nullptr; }
boost::json::value Controller::state() const { return boost::json::object(); }

}  // namespace morvel_show_core
