#include "output/src/band_link.h"

#include <cstdint>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace morvel_output {

namespace bj = boost::json;

namespace {

// The peer link's answer to a poisoned lock, its own or the controller's.
constexpr std::string_view kRestartBand = "Herstart de bandapp";

}  // namespace

NoBand::NoBand(SharedController controller) : controller_(std::move(controller)) {}

morvel_base::Result<bj::value> NoBand::status() {
  bj::value identity;
  std::string digest;
  bj::value position;
  {
    const auto controller = TRY(controller_->lock(kRestartBand));
    identity = controller->device_identity();
    digest = controller->revision_digest();
    position = controller->show_position().to_json();
  }
  const bj::object& self = identity.as_object();
  // Inserted in byte order of the keys, the order in which the peer link writes its status.
  bj::object status;
  status.reserve(19);
  status.emplace("auto_follow", false);
  status.emplace("configured", false);
  status.emplace("cue_owner", nullptr);
  status.emplace("digest", std::move(digest));
  status.emplace("enabled", false);
  status.emplace("error", "");
  status.emplace("following_live", false);
  status.emplace("group", nullptr);
  status.emplace("id", self.at("id"));
  status.emplace("leadership", nullptr);
  status.emplace("listening", nullptr);
  // The identity's name; the settings' name it would fall back on is empty by default.
  status.emplace("name", self.at("name"));
  status.emplace("peers", bj::array());
  status.emplace("position", std::move(position));
  status.emplace("private_browse", false);
  status.emplace("publish", false);
  status.emplace("seeds", bj::array());
  // No listener: no connection has come in, proved or not.
  status.emplace("unproved_connections", std::uint64_t{0});
  return bj::value(std::move(status));
}

morvel_base::Result<void> NoBand::on_cue_release(CueRelease callback) {
  const std::lock_guard lock(cue_release_mutex_);
  cue_release_ = std::move(callback);
  return {};
}

morvel_base::Result<bj::value> NoBand::broadcast_song() {
  bj::object answer;
  answer.emplace("managed", false);
  return bj::value(std::move(answer));
}

}  // namespace morvel_output
