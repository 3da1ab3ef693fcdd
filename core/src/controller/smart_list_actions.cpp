// The smart-list actions: trying rules out, saving a smart list and freezing one into a fixed
// copy. Both changing actions only build the setlist and hand it to "set/save", which checks,
// writes the revision and saves, so nothing is stored before that call.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/smartlists.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Works out which songs a smart list holds and turns the result into an answer or a setlist. The
// entry point at the end picks a helper by action name, and the helper reads the body and
// evaluates the list's rules against the controller's songs, stored setlists and agenda as of now.
// The rules travel as text inside the setlist's source_fields: saving writes them there next to
// the resolved songs, and freezing keeps the songs but drops the rules. Each check in the helpers
// comes before the call to "set/save".
constexpr std::string_view kUnknownAction = "Onbekende slimme-lijstactie";
constexpr std::string_view kCheckFilters = "Controleer de filters";
constexpr std::string_view kCheckSmartList = "Controleer de slimme lijst";
constexpr std::string_view kNoSilentReplace =
    "Maak een nieuwe slimme lijst; een vaste set wordt niet stil vervangen";
constexpr std::string_view kChooseSmartList = "Kies een slimme lijst";
constexpr std::string_view kSmartListMissing = "Slimme lijst ontbreekt of heeft een conflict";
constexpr std::string_view kAlreadyFixed = "Dit is al een vaste diredadi";

std::optional<Setlist> find_set(const std::vector<Setlist>& sets, std::string_view id) {
  const auto found =
      std::find_if(sets.begin(), sets.end(), [&](const Setlist& set) { return set.id == id; });
  if (found == sets.end()) {
    return std::nullopt;
  }
  // Returned as a copy, so a caller can change its setlist while the vector it came from still
  // serves as input for resolving.
  return *found;
}

// The body of "set/save" for `set` with the heads the page read.
bj::value set_save_body(const Setlist& set, const std::set<std::string>& heads) {
  bj::object body;
  body.emplace("set", set.to_json());
  body.emplace("heads", body::heads_json(heads));
  return body;
}

// Resolves from the same inputs as save_smart, so the page sees the songs a save would store as
// long as library, agenda and clock give the same result. A list that matches nothing is no error
// here: it answers count 0 with an empty array.
Result<bj::value> preview_smart(Controller& controller, const bj::value& body) {
  const Result<smartlists::Spec> spec = smartlists::Spec::from_json(body::member(body, "spec"));
  if (!spec.has_value()) {
    return Error(kCheckFilters);
  }
  const std::vector<std::string> ids =
      TRY(smartlists::resolve(*spec, controller.songs(), controller.stored_sets(),
                              controller.agenda_events(), smartlists::now()));
  bj::array song_values;
  song_values.reserve(ids.size());
  for (const std::string& id : ids) {
    song_values.emplace_back(id);
  }
  bj::object answer;
  answer.emplace("count", static_cast<std::uint64_t>(ids.size()));
  answer.emplace("songs", std::move(song_values));
  return answer;
}

Result<bj::value> save_smart(Controller& controller, const bj::value& body) {
  Result<smartlists::smart_api::Save> read = smartlists::smart_api::Save::from_json(body);
  if (!read.has_value()) {
    return Error(kCheckSmartList);
  }
  const smartlists::smart_api::Save save = std::move(read).value();
  // The body parsed, but the rules are checked separately, and here the error of the check itself
  // reaches the page instead of kCheckSmartList.
  TRY(save.spec.validate());

  const std::vector<Setlist> stored = controller.stored_sets();
  Setlist set;
  if (std::optional<Setlist> existing = find_set(stored, save.id)) {
    set = std::move(*existing);
  } else {
    set.id = save.id;  // A new smart list: every other field as a fresh setlist has it.
  }
  // A fixed setlist with 12 songs is refused, because resolving would overwrite songs picked by
  // hand. A fixed one without songs may become smart, and a new list passes because it has none
  // yet.
  if (!smartlists::is_smart(set) && !set.songs.empty()) {
    return Error(kNoSilentReplace);
  }
  set.name = std::string(morvel_base::text::trim(save.name));
  // freeze_smart refuses a list with a kept import error, so a newly validated spec must also
  // remove that mark.
  set.source_fields.erase(std::string(smartlists::kImportErrorKey));
  set.source_fields.insert_or_assign(std::string(smartlists::kSpecKey), save.spec.to_text());

  // `stored` still holds this list as it was before the edit, since `set` is a separate copy.
  set.songs = TRY(smartlists::resolve(save.spec, controller.songs(), stored,
                                      controller.agenda_events(), smartlists::now()));
  // The songs have just been replaced, so breaks and timing marks set against the former list are
  // not carried over.
  set.breaks.clear();
  set.timing.linked.clear();
  set.timing.completed.clear();
  return controller.api("set/save", set_save_body(set, save.heads));
}

Result<bj::value> freeze_smart(Controller& controller, const bj::value& body) {
  const bj::value& id = body::member(body, "id");
  if (!id.is_string()) {
    return Error(kChooseSmartList);
  }
  const std::vector<Setlist> stored = controller.stored_sets();
  const std::optional<Setlist> smart = find_set(stored, id.get_string());
  if (!smart.has_value()) {
    return Error(kSmartListMissing);
  }
  // Projecting fills in the songs of this moment. The checks below read the copy's source_fields,
  // so they must run before those are cleared.
  Setlist copy = TRY(smartlists::project(*smart, controller.songs(), stored,
                                         controller.agenda_events(), smartlists::now()));
  if (!smartlists::is_smart(copy)) {
    return Error(kAlreadyFixed);
  }
  TRY(smartlists::spec(copy));  // A damaged spec or a kept import error is not frozen.

  const bj::value& name = body::member(body, "name");
  copy.id = morvel_base::uuid::new_v4();
  // A body without a string name keeps the list's own name. The trimmed view may point into
  // copy.name itself, so a new string is made from it before the assignment.
  copy.name = std::string(morvel_base::text::trim(
      name.is_string() ? std::string_view(name.get_string()) : std::string_view(copy.name)));
  copy.source_id.reset();
  copy.source_fields.clear();
  // The id was made just now, so there are no earlier heads to pass.
  return controller.api("set/save", set_save_body(copy, {}));
}

}  // namespace

Result<boost::json::value> Controller::smart_api(std::string_view action,
                                                 const boost::json::value& body) {
  if (action == "smart/preview") {
    return preview_smart(*this, body);
  }
  if (action == "smart/save") {
    return save_smart(*this, body);
  }
  if (action == "smart/freeze") {
    return freeze_smart(*this, body);
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_show_core
