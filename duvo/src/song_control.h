// The song-control view that the band-mixer app shows (the playing order's titles, while this
// device leads the band's show) and the song choice it proposes back, which must repeat the
// view's proof of list and leadership. Pure functions of the application state document.
//
//   const boost::json::object shown = song_control::view(state);
//   const setlist::Proposal card = TRY(song_control::proposal(state, input));
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "duvo/src/setlist.h"

namespace morvel_duvo::song_control {

using morvel_base::Result;

// {"enabled", "songs", "current", "current_index", "proof"}: the songs only while this device
// leads (configured, enabled and publishing, following nobody, its id the leader's).
boost::json::object view(const boost::json::value& state);

// The "song/select" proposal of a choice by place ({"action": "song", "id", "index",
// "proof"}) or of a step ({"action": "next" | "previous", "id": "", "index": null, "proof"}).
// Refuses with "Alleen het leidende toestel kan hier nummers kiezen", "Ongeldige
// nummerkeuze", "Nummerlijst of leider veranderd; kies opnieuw", "Nummer staat niet op deze
// plek in de actieve diredadi", "Ongeldige nummerstap", or a step's setlist sentence.
Result<setlist::Proposal> proposal(const boost::json::value& state,
                                   const boost::json::value& input);

}  // namespace morvel_duvo::song_control
