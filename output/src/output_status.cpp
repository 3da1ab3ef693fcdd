// Service::status: what the page shows about output, gathered from the show controller, the
// peer link and the service's own state in that order, never holding two of their locks.

#include <memory>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "output/src/resolve.h"
#include "output/src/route.h"
#include "output/src/service.h"

namespace morvel_output {

namespace bj = boost::json;
using morvel_base::Result;

namespace {

// Where a member is absent the status shows null.
bj::value member_or_null(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr ? *found : bj::value(nullptr);
}

// Who holds the MIDI cue role and how the page names it.
struct CueOwner {
  bool owned_without_conflict = false;
  std::string name;
};

// The holder is the target of the newest transfer, or the root while nothing was handed on.
bj::value cue_owner_id(const bj::value& ownership) {
  const bj::object* record = ownership.if_object();
  if (record == nullptr) {
    return nullptr;
  }
  const bj::value* transfers = record->if_contains("transfers");
  if (transfers != nullptr && transfers->is_array() && !transfers->get_array().empty()) {
    const bj::value& last = transfers->get_array().back();
    return last.is_object() ? member_or_null(last.get_object(), "to") : bj::value(nullptr);
  }
  return member_or_null(*record, "root");
}

bool has_conflict(const bj::value& ownership) {
  const bj::object* record = ownership.if_object();
  const bj::value* conflict = record != nullptr ? record->if_contains("conflict") : nullptr;
  return conflict != nullptr && conflict->is_bool() && conflict->get_bool();
}

// The name of the band device `owner` among `peers`, when it is listed with one.
std::string peer_name(const bj::value& peers, const bj::value& owner) {
  constexpr std::string_view kOffline = "Gekozen bandapparaat (offline)";
  const bj::array* list = peers.if_array();
  if (list == nullptr) {
    return std::string(kOffline);
  }
  for (const bj::value& peer : *list) {
    // A device is named only by an id of its own.
    const bj::value* id = peer.is_object() ? peer.get_object().if_contains("id") : nullptr;
    if (id == nullptr || !morvel_base::json::equal(*id, owner)) {
      continue;
    }
    const bj::value* name = peer.get_object().if_contains("name");
    if (name != nullptr && name->is_string()) {
      return std::string(name->get_string());
    }
    break;
  }
  return std::string(kOffline);
}

CueOwner cue_owner(const bj::object& peer_status) {
  const bj::value ownership = member_or_null(peer_status, "cue_owner");
  const bj::value owner = cue_owner_id(ownership);
  const bj::value self = member_or_null(peer_status, "id");
  CueOwner result;
  result.owned_without_conflict = owner.is_string() && self.is_string() &&
                                  owner.get_string() == self.get_string() &&
                                  !has_conflict(ownership);
  if (morvel_base::json::equal(owner, self)) {
    const bj::value* name = peer_status.if_contains("name");
    result.name = name != nullptr && name->is_string() ? std::string(name->get_string())
                                                       : std::string("Dit apparaat");
  } else {
    result.name = peer_name(member_or_null(peer_status, "peers"), owner);
  }
  return result;
}

}  // namespace

Result<bj::value> Service::status() const {
  SharedController controller;
  {
    const auto state = TRY(state_->lock(kRestartApp));
    controller = state->controller;
  }
  bj::value navigation;
  {
    const auto locked = TRY(controller->lock(kRestartApp));
    navigation = locked->sent_preset_status(arm_->generation.load());
  }
  bool automatic = false;
  {
    const auto locked = TRY(controller->lock(kRestartApp));
    automatic = locked->data().trigger_settings.selection_action;
  }
  std::shared_ptr<BandLink> peer;
  {
    const auto state = TRY(state_->lock(kRestartApp));
    peer = state->peer;
  }
  const Result<void> allowed = role(*peer);
  const bj::value peer_value = TRY(peer->status());
  const bj::object empty;
  const bj::object& peer_status = peer_value.is_object() ? peer_value.get_object() : empty;
  const CueOwner owner = cue_owner(peer_status);

  const auto state = TRY(state_->lock(kRestartApp));
  if (state->browser.has_value()) {
    state->browser->poll();
  }
  bj::value local_song;
  {
    const auto report = TRY(state->local_song->lock(kRestartApp));
    local_song = *report;
  }
  // Inserted in ascending byte order of the keys, as every object of the application is.
  bj::object status;
  status.reserve(18);
  status.emplace("active", state->running_job.has_value() ? bj::value(*state->running_job)
                                                          : bj::value(nullptr));
  status.emplace("armed", arm_->armed.load());
  status.emplace("automatic", automatic);
  status.emplace("band_configured", member_or_null(peer_status, "configured"));
  status.emplace("cue_owner", member_or_null(peer_status, "cue_owner"));
  status.emplace("cue_owner_name", owner.name);
  status.emplace("cue_peers", member_or_null(peer_status, "peers"));
  status.emplace("discovered", state->browser.has_value() ? found_json(state->browser->discovered())
                                                          : bj::value(bj::array()));
  status.emplace("discovering", state->browser.has_value());
  status.emplace("eligible", allowed.has_value());
  status.emplace("error", state->error);
  status.emplace("jobs", state->journal.summarize_jobs());
  status.emplace("local_song", std::move(local_song));
  status.emplace("native_connection", state->native_connection);
  status.emplace("navigation", std::move(navigation));
  status.emplace("owns_cue_token", owner.owned_without_conflict);
  status.emplace("permission_error",
                 allowed.has_value() ? bj::value(nullptr) : bj::value(allowed.error()));
  status.emplace("routes", routes_json(state->routes));
  return status;
}

}  // namespace morvel_output
