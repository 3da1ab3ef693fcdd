// The agenda feed: iCalendar bytes as a download delivers them, unchecked. agenda::parse gives
// only appointments that pass their own check, read back from their JSON form unchanged, in
// the order it promises. The same bytes through "agenda/import_ics" and "agenda/cache_ics"
// are refused with the parser's sentence when it refuses them, leaving the library file as
// it was, or saved so that the library reopens to the same state.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "core/src/agenda.h"
#include "core/src/icalendar.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace bj = boost::json;
namespace agenda = morvel_show_core::agenda;
using morvel_fuzz::require;

constexpr std::string_view kFetchedAt = "2024-05-01T11:59:00Z";

void check_events(const std::vector<agenda::Event>& events) {
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const agenda::Event& event = events[i];
    const morvel_base::Result<void> valid = event.validate();
    require(valid.has_value(), "a parsed appointment fails its own check",
            morvel_fuzz::outcome(valid));
    const bj::value json = event.to_json();
    require(morvel_fuzz::well_formed_utf8(json), "a parsed appointment holds non-UTF-8 text",
            morvel_base::json::canonical_text(json));
    const morvel_base::Result<agenda::Event> back = agenda::Event::from_json(json);
    require(back.has_value() && *back == event, "an appointment does not read back from its JSON",
            morvel_base::json::canonical_text(json));
    require(ids.insert(event.id).second, "two parsed appointments share an id", event.id);
    if (i > 0) {
      const agenda::Event& before = events[i - 1];
      require(std::tie(before.start, before.id) <= std::tie(event.start, event.id),
              "parsed appointments are not sorted by start and id");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view feed(reinterpret_cast<const char*>(data), size);

  // The content-line reader on its own: it ends, and stops for good after a failure.
  morvel_show_core::icalendar::Reader reader(feed);
  while (std::optional<morvel_base::Result<morvel_show_core::icalendar::Calendar>> calendar =
             reader.next()) {
    if (!calendar->has_value()) {
      require(!reader.next().has_value(), "the content-line reader went on after a failure");
      break;
    }
  }

  morvel_fuzz::Library library;
  const morvel_base::Result<std::vector<agenda::Event>> parsed = agenda::parse(feed);
  if (parsed.has_value()) {
    check_events(*parsed);
  }

  bj::object import;
  import["ics"] = bj::string(feed);
  import["heads"] = bj::object();
  import["fetched_at"] = kFetchedAt;
  const morvel_base::Result<bj::value> imported =
      morvel_fuzz::check_action(library.controller(), "agenda/import_ics", import);
  if (!parsed.has_value()) {
    require(!imported.has_value() && imported.error() == parsed.error(),
            "the import answers otherwise than the parser", parsed.error());
  }

  bj::object cache;
  cache["ics"] = bj::string(feed);
  cache["fetched_at"] = kFetchedAt;
  const morvel_base::Result<bj::value> cached =
      morvel_fuzz::check_action(library.controller(), "agenda/cache_ics", cache);
  if (!parsed.has_value()) {
    require(!cached.has_value() && cached.error() == parsed.error(),
            "the online agenda answers otherwise than the parser", parsed.error());
  }
  return 0;
}
