// The agenda in the controller: adopting online agenda caches (newer ones only, appointments
// that left the feed carried forward), the fetch context of a feed download, and the actions
// under "agenda/" that link the feed, adopt caches, bring a feed into the library agenda and
// link appointments to setlists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "core/src/agenda.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/domain.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Serves two agendas: an online cache held whole in the library record, and appointments stored as
// separate items with revisions in the store. agenda_api picks a handler by its text; the handler
// reads the body, refuses bad input with a message, and a write goes through change(). Preview and
// import share read_feed_import, which merges the feed with what is shown now, and
// write_feed_import, which compares heads and writes. The heads come from an earlier read, such as
// agenda_fetch_context, so a revision made in between stops the import instead of being
// overwritten.
constexpr std::string_view kUnknownAction = "Onbekende diredadiactie";
constexpr std::string_view kNoFeed = "Koppel eerst de MORVEL-agendafeed";
constexpr std::string_view kNoAddress = "Agenda-adres ontbreekt";
constexpr std::string_view kBadCache = "Online agenda ongeldig";
constexpr std::string_view kNoIcs = "ICS-agenda ontbreekt";
constexpr std::string_view kNoFetchedAt = "Bijwerktijd ontbreekt";
constexpr std::string_view kBadFetchedAt = "Bijwerktijd ongeldig";
constexpr std::string_view kNoHeads = "Revisies ontbreken";
constexpr std::string_view kConflicts = "Agenda heeft conflicten; werk die eerst af";
constexpr std::string_view kMoved = "Agenda is intussen gewijzigd; probeer opnieuw";
constexpr std::string_view kNoEventId = "Afspraak ontbreekt";
constexpr std::string_view kNoEvent = "Afspraak ontbreekt of heeft een conflict";
constexpr std::string_view kBadSetId = "Diredadi ongeldig";
constexpr std::string_view kNoSet = "Diredadi ontbreekt of heeft een conflict";

using HeadsMap = body::HeadsByItem;

// The prefix here is the one for_each_agenda_key scans for, so an item stored under this key is
// found by that walk.
std::string item_key(std::string_view id) {
  return std::string(agenda::kItemPrefix) + std::string(id);
}

// Calls `visit` with the key of every "agenda:" item of `store`, in key order.
template <typename Visit>
void for_each_agenda_key(const sync::Store& store, Visit visit) {
  const sync::Revisions& items = store.revisions();
  // Keys are sorted, so those sharing the prefix lie side by side: lower_bound jumps to the first
  // and the loop ends at the first key without it.
  for (auto item = items.lower_bound(agenda::kItemPrefix);
       item != items.end() && std::string_view(item->first).starts_with(agenda::kItemPrefix);
       ++item) {
    // The iterator is still needed after this call, so `visit` must not erase the item; both
    // callers just read heads.
    visit(item->first);
  }
}

// "heads" of a feed import: item key → the head revision ids the caller read.
Result<HeadsMap> read_heads_map(const bj::value& body) {
  const bj::object* object = body::member(body, "heads").if_object();
  // A "heads" that is absent or no object and one that heads_by_item refuses both leave this
  // empty, and so give the same kNoHeads.
  std::optional<HeadsMap> heads =
      object != nullptr ? body::heads_by_item(*object) : std::optional<HeadsMap>();
  if (!heads.has_value()) {
    return Error(kNoHeads);
  }
  return std::move(*heads);
}

// A checked feed import, before anything is written.
struct FeedImport {
  std::size_t parsed = 0;             // Appointments in the feed.
  std::vector<agenda::Event> events;  // The feed's, then those that left it.
  // The text as the caller gave it, checked for being readable; it becomes agenda_refreshed_at.
  std::string fetched_at;
  // An appointment without an entry here is expected to have no revisions yet.
  HeadsMap heads;
};

// Reads the body of "agenda/preview_ics" and "agenda/import_ics" and combines the feed with
// the appointments the agenda shows now: links to setlists survive, appointments that left
// the feed stay with `source_present` false.
Result<FeedImport> read_feed_import(const Controller& controller, const bj::value& body) {
  const bj::string* ics = body::member(body, "ics").if_string();
  if (ics == nullptr) {
    return Error(kNoIcs);
  }
  FeedImport import;
  import.events = TRY(agenda::parse(*ics));
  import.parsed = import.events.size();
  const bj::string* fetched_at = body::member(body, "fetched_at").if_string();
  if (fetched_at == nullptr) {
    return Error(kNoFetchedAt);
  }
  if (!agenda::read_date_time(*fetched_at).has_value()) {
    return Error(kBadFetchedAt);
  }
  import.fetched_at = std::string(*fetched_at);
  import.heads = TRY(read_heads_map(body));

  // by_id below holds views and pointers into this vector, so it must stay alive and unchanged
  // until the merge is done.
  const std::vector<agenda::Event> current = controller.agenda_events();
  std::map<std::string_view, const agenda::Event*> by_id;
  for (const agenda::Event& event : current) {
    by_id.emplace(event.id, &event);
  }
  // Holds copies of the ids, not views: the push_back further down may move the events to new
  // storage, which would leave views into them dangling.
  std::set<std::string> parsed_ids;
  // Example: the feed has A and B, the agenda shows B linked to set S and C. The result is A, B
  // with S, and C with `source_present` false, while `parsed` stays 2.
  for (agenda::Event& event : import.events) {
    parsed_ids.insert(event.id);
    const auto shown = by_id.find(event.id);
    if (shown != by_id.end() && shown->second->set_id.has_value()) {
      event.set_id = shown->second->set_id;
    }
  }
  for (const agenda::Event& event : current) {
    if (!parsed_ids.contains(event.id)) {
      import.events.push_back(event);
      import.events.back().source_present = false;
    }
  }
  return import;
}

// Writes a checked feed import into `data`: every appointment whose stored value differs
// gets a new revision, on the heads the caller read. On failure `data` may be half written;
// the caller drops it or puts its copy back.
Result<void> write_feed_import(Data& data, const FeedImport& import) {
  // One agenda item with more than one head blocks the whole import, even if the feed does not
  // mention that appointment.
  bool conflicted = false;
  for_each_agenda_key(data.store, [&](const std::string& key) {
    conflicted = conflicted || data.store.heads(key).size() > 1;
  });
  if (conflicted) {
    return Error(kConflicts);
  }
  // Stands in for an appointment the caller gave no heads for: the store must then have none
  // either, so an item that appeared meanwhile is noticed.
  const std::set<std::string> none;
  for (const agenda::Event& event : import.events) {
    TRY(event.validate());
    const std::string key = item_key(event.id);
    const auto given = import.heads.find(key);
    const std::set<std::string>& expected = given == import.heads.end() ? none : given->second;
    // Compared before looking at the value, so an appointment whose heads moved is refused even
    // when its content would come out the same.
    if (data.store.heads(key) != expected) {
      return Error(kMoved);
    }
    bj::value json = event.to_json();
    // An unchanged appointment gets no revision, so importing the same feed twice leaves the
    // history as it was and just moves the refresh time.
    if (data.store.holds(key, json)) {
      continue;
    }
    TRY(data.store.edit(key, data.actor, std::move(json), expected));
  }
  data.agenda_refreshed_at = import.fetched_at;
  // The library as a whole is checked once, after the last edit; a refusal here comes when `data`
  // already holds the new revisions.
  return validate_domain(data.store);
}

}  // namespace

// The agenda actions that change the library, nested in Controller for its change().
struct Controller::AgendaActions {
  static Result<bj::value> agenda_feed(Controller& controller, const bj::value& body);
  static Result<bj::value> agenda_import_ics(Controller& controller, const bj::value& body);
  static Result<bj::value> agenda_link_set(Controller& controller, const bj::value& body);
};

// An empty "url" unlinks the feed, because `linked` then stays empty. A missing or non-text one is
// refused, so a malformed body does not unlink by accident.
Result<bj::value> Controller::AgendaActions::agenda_feed(Controller& controller,
                                                         const bj::value& body) {
  const bj::string* url = body::member(body, "url").if_string();
  if (url == nullptr) {
    return Error(kNoAddress);
  }
  std::optional<std::string> linked;
  if (!url->empty()) {
    TRY(agenda::validate_feed(*url));
    linked = std::string(*url);
  }
  TRY(controller.change([&](Data& data) -> Result<void> {
    // Moves `linked` out, so this lambda is good for a single run.
    data.agenda_feed_url = std::move(linked);
    return {};
  }));
  return controller.state();
}

namespace {

// A cache that cannot be read gives the general kBadCache, whereas errors from accept_agenda_cache
// are passed on as they are. Whether the cache was adopted is not reported: the answer is the
// state in both cases.
Result<bj::value> agenda_cache(Controller& controller, const bj::value& body) {
  Result<agenda::Cache> cache = agenda::Cache::from_json(body::member(body, "cache"));
  if (!cache.has_value()) {
    return Error(kBadCache);
  }
  TRY(controller.accept_agenda_cache(std::move(cache).value()));
  return controller.state();
}

Result<bj::value> agenda_cache_ics(Controller& controller, const bj::value& body) {
  const bj::string* ics = body::member(body, "ics").if_string();
  if (ics == nullptr) {
    return Error(kNoIcs);
  }
  const bj::string* fetched_at = body::member(body, "fetched_at").if_string();
  if (fetched_at == nullptr) {
    return Error(kNoFetchedAt);
  }
  TRY(controller.cache_online_agenda(*ics, *fetched_at));
  return controller.state();
}

// Runs the same merge and write as the import, but on a copy of the data that is dropped on
// return. The heads and conflict checks therefore refuse here for the same reasons, without a
// save.
Result<bj::value> agenda_preview_ics(Controller& controller, const bj::value& body) {
  const FeedImport import = TRY(read_feed_import(controller, body));
  Data working = controller.data();
  TRY(write_feed_import(working, import));
  bj::object answer;
  // Counts the appointments in the feed itself, without those carried forward from the current
  // agenda.
  answer.emplace("events", static_cast<std::uint64_t>(import.parsed));
  answer.emplace("validated", true);
  return bj::value(std::move(answer));
}

}  // namespace

// The feed is read and merged before change(); the heads are compared inside it, against the data
// being written.
Result<bj::value> Controller::AgendaActions::agenda_import_ics(Controller& controller,
                                                               const bj::value& body) {
  const FeedImport import = TRY(read_feed_import(controller, body));
  TRY(controller.change([&](Data& data) { return write_feed_import(data, import); }));
  return controller.state();
}

// Text in "set_id" links the appointment to that setlist; null, which is also what a missing
// member reads as, removes the link. Another type is refused.
Result<bj::value> Controller::AgendaActions::agenda_link_set(Controller& controller,
                                                             const bj::value& body) {
  const std::string id = TRY(body::id(body, "id", kNoEventId));
  const std::vector<agenda::Event> current = controller.agenda_events();
  const auto found = std::find_if(current.begin(), current.end(),
                                  [&](const agenda::Event& event) { return event.id == id; });
  if (found == current.end()) {
    return Error(kNoEvent);
  }
  // A copy of the whole appointment as shown: the edit stores a complete value, so the fields
  // other than `set_id` have to come along.
  agenda::Event event = *found;
  const bj::value& given = body::member(body, "set_id");
  if (!given.is_null() && !given.is_string()) {
    return Error(kBadSetId);
  }
  if (given.is_string()) {
    const std::vector<Setlist> sets = controller.sets();
    const bool listed = std::any_of(sets.begin(), sets.end(), [&](const Setlist& set) {
      return set.id == std::string_view(given.get_string());
    });
    if (!listed) {
      return Error(kNoSet);
    }
    event.set_id = std::string(given.get_string());
  } else {
    event.set_id.reset();
  }
  TRY(event.validate());
  const std::set<std::string> heads = TRY(body::heads(body));
  const auto write = [&](Data& data) -> Result<void> {
    TRY(data.store.edit(item_key(event.id), data.actor, event.to_json(), heads));
    return {};
  };
  TRY(controller.change(write));
  return controller.state();
}

// Returns whether the appointments changed, not whether something was saved: the same events with
// a later time are stored, yet give false. Example: 10:00 with A and B is held and 11:00 brings
// just A; the result is A plus B with `source_present` false, and true if that differs from what
// was held.
Result<bool> Controller::accept_agenda_cache(agenda::Cache cache) {
  // Has to come first: `*incoming_at` below is read without a check of its own and relies on a
  // time accepted here.
  TRY(cache.validate());
  const std::optional<agenda::Cache>& held = data_.online_agenda;
  if (held.has_value()) {
    if (held->events == cache.events && held->fetched_at == cache.fetched_at) {
      return false;
    }
    // An older cache never replaces a newer one; one of the same instant goes on.
    const std::optional<agenda::Instant> held_at = agenda::read_date_time(held->fetched_at);
    const std::optional<agenda::Instant> incoming_at = agenda::read_date_time(cache.fetched_at);
    if (held_at.has_value() && *incoming_at < *held_at) {
      return false;
    }
    std::set<std::string> incoming;
    for (const agenda::Event& event : cache.events) {
      incoming.insert(event.id);
    }
    for (const agenda::Event& event : held->events) {
      if (!incoming.contains(event.id)) {
        cache.events.push_back(event);
        cache.events.back().source_present = false;
      }
    }
    // Checked again because the carried appointments make this a different list from the one
    // validated at the start.
    TRY(cache.validate());
  }
  // Worked out before change(), which moves `cache` away and may replace the value `held` refers
  // to.
  const bool changed = !held.has_value() || held->events != cache.events;
  TRY(change([&](Data& data) -> Result<void> {
    data.online_agenda = std::move(cache);
    return {};
  }));
  return changed;
}

// Parsing comes first, so a feed text that fails leaves the held cache untouched.
Result<bool> Controller::cache_online_agenda(std::string_view feed_text,
                                             std::string_view fetched_at) {
  agenda::Cache cache;
  cache.events = TRY(agenda::parse(feed_text));
  cache.fetched_at = std::string(fetched_at);
  return accept_agenda_cache(std::move(cache));
}

std::optional<agenda::Cache> Controller::online_agenda_cache() const { return data_.online_agenda; }

// Takes the address and the heads of the stored appointments at one moment. An import given these
// heads is refused with kMoved when an appointment it writes was revised in the meantime. Without
// a linked feed there is no context, just kNoFeed.
Result<Controller::AgendaFetchContext> Controller::agenda_fetch_context() const {
  if (!data_.agenda_feed_url.has_value()) {
    return Error(kNoFeed);
  }
  AgendaFetchContext context;
  context.feed_url = *data_.agenda_feed_url;
  for_each_agenda_key(data_.store, [&](const std::string& key) {
    context.heads.emplace(key, data_.store.heads(key));
  });
  return context;
}

// Texts are matched in full, so an unknown verb under "agenda/" ends in kUnknownAction here; the
// dispatcher does not look further.
Result<bj::value> Controller::agenda_api(std::string_view action, const bj::value& body) {
  using Handler = Result<bj::value> (*)(Controller&, const bj::value&);
  struct Route {
    std::string_view action;
    Handler handler;
  };
  static constexpr Route kRoutes[] = {
      {"agenda/feed", &AgendaActions::agenda_feed},
      {"agenda/cache", &agenda_cache},
      {"agenda/cache_ics", &agenda_cache_ics},
      {"agenda/preview_ics", &agenda_preview_ics},
      {"agenda/import_ics", &AgendaActions::agenda_import_ics},
      {"agenda/link_set", &AgendaActions::agenda_link_set},
  };
  for (const Route& route : kRoutes) {
    if (route.action == action) {
      return route.handler(*this, body);
    }
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_show_core
