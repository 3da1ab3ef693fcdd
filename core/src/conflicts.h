// Items in conflict (two or more heads after a merge): the list the state snapshot shows, the
// competing versions of one item, and the store that holds an item. Holds nothing between
// calls; runs under the controller's lock like every other part of the show core.
//
//   const boost::json::array items = conflicts::conflict_items(data, song_titles, view_names);
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/data.h"
#include "core/src/sync.h"

namespace morvel_show_core::conflicts {

using morvel_base::Result;

// Item key → display name, e.g. song id → title, or view key ("scope_project:…") → name.
using Names = std::map<std::string, std::string, std::less<>>;

// True for keys that live in the device's own view store (`Data.scopes.store`):
// "scope_user:…" and "personal_override:…". Every other key lives in `Data.store`.
bool in_view_store(std::string_view key);

// The store that holds `key` in `data`, by the rule of in_view_store.
const sync::Store& store_for(const Data& data, std::string_view key);
sync::Store& store_for(Data& data, std::string_view key);

// One {"id", "name", "versions"} object per item with two or more heads: the library
// store's keys in ascending byte order, then the view store's. `song_titles` maps the ids of
// the settled songs to their titles; `view_names` maps view keys ("scope_project:" or
// "scope_user:" plus the view id) to the views' names. Never fails.
boost::json::array conflict_items(const Data& data, const Names& song_titles,
                                  const Names& view_names);

// The version listing of the item under "id" of `body`: {"heads", "id", "versions"}, one
// {"actor", "local", "revision", "value"} entry per head in ascending id order. "Kies een
// conflicterend item" when "id" is not a text; "Dit item heeft geen conflict meer. Werk de
// lijst bij." when the item has fewer than two heads. Changes nothing.
Result<boost::json::value> versions(const Data& data, const boost::json::value& body);

// The body of "sync/resolve": the item, the chosen head and the heads the caller saw.
struct Request {
  std::string id;               // The item key.
  std::string revision;         // The chosen head revision id.
  std::set<std::string> heads;  // Duplicates collapse; order does not matter.

  // An object of exactly these three keys, or an array of the three in this order; anything
  // else (a missing, unknown or mistyped field) fails with a neutral description.
  static Result<Request> from_json(const boost::json::value& json);
};

// Ends the conflict of `request.id` in `data` with the chosen version: writes its value (a
// deletion stays a deletion) under `data.actor` on top of all heads, then checks the library
// store (validate_domain) and the view data. Refuses "Dit item is intussen gewijzigd. Lees de
// versies opnieuw." when the heads are no longer `request.heads` or fewer than two, "Deze
// versie hoort niet bij het huidige conflict" when the chosen revision is no head, else the
// edit's or check's own sentence. On failure `data` may be half changed: pass a copy.
Result<void> resolve(Data& data, const Request& request);

// True when the revision stamp `actor` was written by the device whose actor id is `own`:
// the stamp without its edit clock (":w" millis "-" counter) equals `own`, or the whole
// stamp does when it carries no edit clock.
bool written_by(std::string_view actor, std::string_view own);

}  // namespace morvel_show_core::conflicts
