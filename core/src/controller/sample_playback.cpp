// The controller's sample operations for the output engine: the playback route, the sample
// state of the current song and the check of a play request.
#include "core/src/controller.h"

namespace morvel_show_core {

Result<void> Controller::sample_route(std::string_view route) {
  const samples::Route chosen = TRY(samples::parse_route(route));
  TRY(change([&](Data& data) -> Result<void> {
    samples::set_route(data.trigger_settings, chosen);
    return {};
  }));
  runtime_.navigation.clear_sent();
  return {};
}

boost::json::value Controller::sample_state() const {
  const std::vector<Song> settled = songs();
  return samples::state(data_.trigger_settings, data_.current, settled);
}

Result<samples::Sample> Controller::sample_request(std::string_view song_id) const {
  const std::vector<Song> settled = songs();
  return samples::request(data_.trigger_settings, data_.current, song_id, settled);
}

}  // namespace morvel_show_core
