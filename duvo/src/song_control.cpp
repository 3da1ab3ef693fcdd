/*
 * Builds the song-choice view from the state document and turns a choice made on it back into a
 * Proposal. view() fills the song list only when leads() holds, and packs the values the choice
 * depends on into "proof". proposal() builds the view again from the state it is given and
 * compares proofs, so a choice made on an older state is refused. A choice by place is settled
 * here, while a step goes on to setlist::proposal().
 */
#include "duvo/src/song_control.h"

#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "base/src/json.h"

namespace morvel_duvo::song_control {

namespace bj = boost::json;
using morvel_base::Error;
using setlist::member;

namespace {

// Strict: null (a missing member), 1 and "true" all count as not true.
bool is_true(const bj::value& value) { return value == bj::value(true); }

bool leads(const bj::value& network) {
  if (!is_true(member(network, "configured")) || !is_true(member(network, "enabled")) ||
      !is_true(member(network, "publish")) || !member(network, "follow").is_null() ||
      is_true(member(network, "auto_follow")) || is_true(member(network, "following_live")) ||
      !member(network, "id").is_string()) {
    // The string check on "id" comes first, so a missing id is never compared with a missing
    // leader.
    return false;
  }
  return morvel_base::json::equal(member(member(network, "leadership"), "leader"),
                                  member(network, "id"));
}

// An array in "display_songs" wins even when it is empty; "songs" serves only when there is none.
const bj::array* song_list(const bj::value& state) {
  if (const bj::array* shown = member(state, "display_songs").if_array()) {
    return shown;
  }
  return member(state, "songs").if_array();
}

bj::array entries(const bj::value& state) {
  bj::array out;
  const bj::array* list = song_list(state);
  const bj::array* playback = member(state, "playback_songs").if_array();
  if (list == nullptr || playback == nullptr) {
    return out;
  }
  // `index` is the place in "playback_songs". An id without a record is skipped but keeps its
  // number: ids a, x, b with records for a and b give indexes 0 and 2.
  for (std::size_t index = 0; index < playback->size(); ++index) {
    const bj::value& id = (*playback)[index];
    for (const bj::value& record : *list) {
      if (morvel_base::json::equal(member(record, "id"), id)) {
        out.emplace_back(bj::object{{"id", id},
                                    {"index", static_cast<std::uint64_t>(index)},
                                    {"title", member(record, "title")}});
        // One entry per place, even when two records share the id.
        break;
      }
    }
  }
  return out;
}

}  // namespace

bj::object view(const bj::value& state) {
  const bj::value& network = member(state, "network");
  const bool enabled = leads(network);
  return bj::object{{"enabled", enabled},
                    {"songs", enabled ? entries(state) : bj::array{}},
                    {"current", member(state, "current")},
                    {"current_index", member(state, "current_index")},
                    {"proof", bj::object{{"digest", member(network, "digest")},
                                         {"leader", member(network, "leadership")},
                                         {"set", member(state, "active_set")},
                                         {"current", member(state, "current")},
                                         {"index", member(state, "current_index")}}}};
}

Result<setlist::Proposal> proposal(const bj::value& state, const bj::value& input) {
  const bj::object shown = view(state);
  if (!is_true(shown.at("enabled"))) {
    return Error("Alleen het leidende toestel kan hier nummers kiezen");
  }
  const bj::object* asked = input.if_object();
  if (asked == nullptr) {
    return Error("Ongeldige nummerkeuze");
  }
  // Four members and these four names leave no room for extras. The contains() tests also keep
  // at() from throwing.
  if (asked->size() != 4 || !asked->contains("action") || !asked->contains("id") ||
      !asked->contains("index") || !asked->contains("proof") ||
      !morvel_base::json::equal(asked->at("proof"), shown.at("proof"))) {
    return Error("Nummerlijst of leider veranderd; kies opnieuw");
  }
  const bj::value& action = asked->at("action");
  // Both id and index must match, since one song can stand at several places.
  if (action == bj::value("song")) {
    for (const bj::value& entry : shown.at("songs").get_array()) {
      if (morvel_base::json::equal(member(entry, "id"), asked->at("id")) &&
          morvel_base::json::equal(member(entry, "index"), asked->at("index"))) {
        const bj::string* title = member(entry, "title").if_string();
        // The body is copied from the view's entry, not from the input.
        return setlist::Proposal{
            "song/select",
            bj::object{{"id", member(entry, "id")}, {"index", member(entry, "index")}},
            "Nummer kiezen: " + (title != nullptr ? std::string(*title) : std::string("Nummer"))};
      }
    }
    return Error("Nummer staat niet op deze plek in de actieve diredadi");
  }
  if (!asked->at("index").is_null() || asked->at("id") != bj::value("") ||
      (action != bj::value("next") && action != bj::value("previous"))) {
    return Error("Ongeldige nummerstap");
  }
  // The reason is fixed here because the input's four members leave no place for one.
  return setlist::proposal(state, "setlist_navigation",
                           bj::object{{"action", action},
                                      {"id", ""},
                                      {"reason", "Bewuste veeg over de songtitels in Sorvane"}});
}

}  // namespace morvel_duvo::song_control
