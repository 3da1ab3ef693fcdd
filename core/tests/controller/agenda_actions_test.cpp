/*
 * Drives the agenda actions through the controller: importing and previewing a calendar feed,
 * keeping the online agenda cache, linking the feed address and linking appointments to setlists.
 * Appointments live in two places, as "agenda:" items with heads in the library store and as a
 * dated list in the cache, and only the first kind is written by an import. A feed goes in
 * together with the heads it was based on, so those must be read after the last write to the
 * agenda. Results are read back from the library, the cache and the saved file.
 */
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/agenda.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::kOtherSet;
using testing_support::kSet;
using testing_support::with;

namespace bj = boost::json;
namespace fs = std::filesystem;

// Uses HTTPS and the host that the action accepts; the refused addresses further down each miss
// one of these.
constexpr std::string_view kFeedUrl = "https://app.morvel.nl/api/bandapp/v1/agenda/feed.ics?t=1";
// The answer when the heads sent with a feed are not those of the library's appointments at that
// moment.
constexpr std::string_view kMoved = "Agenda is intussen gewijzigd; probeer opnieuw";
// The usual fetch time. Other times in the tests are chosen as earlier or later than this one, so
// moving it can change which cache counts as older.
constexpr std::string_view kFetched = "2024-04-30T12:00:00Z";

// The key follows from the uid alone, so a later feed with the same uid finds the same item again
// instead of making a second one.
std::string key_of(std::string_view uid) {
  return std::string(agenda::kItemPrefix) + agenda::event_id(uid);
}

// An iCalendar feed with one all-day appointment per uid, titled after it.
std::string feed(std::initializer_list<std::string_view> uids) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  // Uid "a" gives the summary "Optreden a", which is the title the import test expects. Every
  // appointment is on the same day, so two feeds differ only in their uids.
  for (const std::string_view uid : uids) {
    text += "BEGIN:VEVENT\r\nUID:" + std::string(uid) + "\r\nSUMMARY:Optreden " + std::string(uid) +
            "\r\nDTSTART;VALUE=DATE:20240501\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// The id is derived as in key_of(), so the record can be planted in the library under that key.
// The default title leaves out the uid and so differs from what feed() gives the same appointment.
agenda::Event appointment(std::string_view uid, std::string_view title = "Optreden") {
  return testing_support::all_day_event(agenda::event_id(uid), std::string(uid),
                                        std::string(title));
}

// Nothing is checked here, so it can also build caches that the controller must refuse, such as
// one with a blank title or a fetch time that is no time.
agenda::Cache cache_of(std::vector<agenda::Event> events, std::string_view fetched_at) {
  agenda::Cache cache;
  cache.events = std::move(events);
  cache.fetched_at = std::string(fetched_at);
  return cache;
}

// Keeps the order of the events, because the place of appointments carried forward is part of what
// is tested.
std::vector<std::string> uids_of(const std::vector<agenda::Event>& events) {
  std::vector<std::string> uids;
  for (const agenda::Event& event : events) {
    uids.push_back(event.uid);
  }
  return uids;
}

class ControllerAgenda : public testing_support::LibraryTest {
 protected:
  // The heads of every "agenda:" item, as a feed download reads them.
  bj::value agenda_heads() {
    // With no appointments in the library this stays an empty object, which is what a first import
    // sends. Once an appointment exists, leaving out its key makes the import fail.
    bj::object heads;
    for (const auto& [key, item] : controller().data().store.revisions()) {
      if (key.starts_with(agenda::kItemPrefix)) {
        heads.emplace(key, heads_of(key));
      }
    }
    return heads;
  }
  bj::value heads_of(std::string_view key) { return LibraryTest::heads(key); }

  // Leaves the heads to the caller and returns the answer unchecked, so tests can send stale heads
  // and look at the refusal. import() is the short form for feeds that must succeed.
  Result<bj::value> feed_action(std::string_view action, const std::string& ics, bj::value heads,
                                std::string_view fetched_at = kFetched) {
    return controller().api(action, with({{"ics", bj::string(ics)},
                                          {"fetched_at", bj::string(fetched_at)},
                                          {"heads", std::move(heads)}}));
  }
  // Reads the heads at the moment of the call, so the library cannot have moved in between. When
  // its ASSERT fails, only this helper stops and the test goes on.
  void import(const std::string& ics, std::string_view fetched_at = kFetched) {
    const Result<bj::value> answer =
        feed_action("agenda/import_ics", ics, agenda_heads(), fetched_at);
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  // Looks in the library, not in the online cache, and reads it anew on each call. The result is
  // empty when there is no such item, so check that before using its fields.
  std::optional<agenda::Event> stored(std::string_view uid) {
    return current_record<agenda::Event>(controller().data().store, key_of(uid));
  }

  void save_set(std::string_view id) {
    Setlist set;
    set.id = std::string(id);
    set.name = "Zomertour";
    // The empty head list belongs to a setlist that the library does not hold yet, so each id is
    // saved once per test.
    const Result<bj::value> answer =
        controller().api("set/save", with({{"set", set.to_json()}, {"heads", bj::array()}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  // A null set_id removes the link. The heads are read just before the call, so a second link()
  // after a first one is not refused as stale.
  Result<bj::value> link(std::string_view uid, bj::value set_id) {
    return controller().api("agenda/link_set", with({{"id", bj::string(agenda::event_id(uid))},
                                                     {"set_id", std::move(set_id)},
                                                     {"heads", heads_of(key_of(uid))}}));
  }
};

// ---------------------------------------------------------------------------------------------
// "agenda/import_ics" and "agenda/preview_ics"

TEST_F(ControllerAgenda, ImportCreatesOneItemPerAppointmentAndAgainWritesNothing) {
  import(feed({"a", "b"}));
  ASSERT_TRUE(stored("a").has_value());
  EXPECT_EQ(stored("a")->title, "Optreden a");
  EXPECT_TRUE(stored("b")->source_present);
  EXPECT_EQ(controller().data().agenda_refreshed_at, kFetched);
  // Saved: a controller that opens the file sees the same library.
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().to_text(), controller().data().to_text());

  // Importing the same appointments again adds no revision, since no item differs. The refresh
  // time does move, and keeps its text with the offset as it was sent.
  const std::size_t revisions = controller().data().store.revision_count();
  import(feed({"a", "b"}), "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(controller().data().store.revision_count(), revisions);
  EXPECT_EQ(controller().data().agenda_refreshed_at, "2024-05-01T12:00:00+02:00");
}

TEST_F(ControllerAgenda, AnAppointmentThatLeftTheFeedStaysWithItsLinkUntilItReturns) {
  save_set(kSet);
  import(feed({"a", "b"}));
  ASSERT_TRUE(link("a", bj::string(kSet)).has_value());
  const std::size_t revisions = controller().data().store.revision_count();

  import(feed({"b"}));
  // One revision for two appointments: "a" is rewritten as no longer in the feed, while "b" is the
  // same as before and is left alone.
  EXPECT_EQ(controller().data().store.revision_count(), revisions + 1);
  ASSERT_TRUE(stored("a").has_value());
  EXPECT_FALSE(stored("a")->source_present);
  EXPECT_EQ(stored("a")->set_id, kSet);
  EXPECT_TRUE(stored("b")->source_present);

  import(feed({"a", "b"}));
  // The same item is marked present again. Had it been deleted when it left the feed, its setlist
  // link would be lost at this point.
  EXPECT_TRUE(stored("a")->source_present);
  EXPECT_EQ(stored("a")->set_id, kSet);
}

TEST_F(ControllerAgenda, ImportOnHeadsThatMovedIsRefusedAndWritesNothing) {
  import(feed({"a"}));
  // Must be read before the link below. The link writes a new revision of "a", which turns these
  // heads into old ones.
  const bj::value read_before = agenda_heads();
  save_set(kSet);
  ASSERT_TRUE(link("a", bj::string(kSet)).has_value());
  const std::string library = controller().data().to_text();
  const std::string file = file_text();

  struct Case {
    std::string_view name;
    bj::value heads;
  };
  // An item missing from the heads is refused just like one with old heads. Otherwise a feed read
  // before the item existed could overwrite it.
  const Case cases[] = {
      {"heads read before the link", read_before},
      {"no heads for an existing item", bj::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed also holds the new appointment "b" and a later fetch time. Neither may end up in
    // the library: one stale head refuses the whole import.
    const Result<bj::value> answer =
        feed_action("agenda/import_ics", feed({"a", "b"}), c.heads, "2024-06-01T00:00:00Z");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kMoved);
    EXPECT_EQ(controller().data().to_text(), library);  // Not even agenda_refreshed_at.
    EXPECT_EQ(file_text(), file);
  }
}

TEST_F(ControllerAgenda, ImportIsRefusedWhileAnAppointmentIsInConflict) {
  import(feed({"a", "b"}));
  // Gives "b" two heads.
  fork(key_of("b"), appointment("b", "Hier").to_json(), appointment("b", "Daar").to_json());
  for (const std::string_view action : {"agenda/preview_ics", "agenda/import_ics"}) {
    SCOPED_TRACE(action);
    // The feed mentions only "a", and the heads sent are current. The conflict on "b" still blocks
    // the action, so it is the whole agenda that must be free of conflicts and not just the
    // appointments in the feed. A preview is refused in the same way.
    const Result<bj::value> answer = feed_action(action, feed({"a"}), agenda_heads());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Agenda heeft conflicten; werk die eerst af");
  }
}

TEST_F(ControllerAgenda, PreviewChecksEverythingAndChangesNothing) {
  import(feed({"a"}));
  const std::string library = controller().data().to_text();
  // With the file gone, the check at the end shows whether the preview saved anything, even a file
  // with the same content.
  fs::remove(path_);

  const Result<bj::value> answer = feed_action("agenda/preview_ics", feed({"a", "b", "c"}),
                                               agenda_heads(), "2024-06-01T00:00:00Z");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Counts the appointments in the feed, so "a" is included although the library already has it.
  EXPECT_EQ(morvel_base::json::canonical_text(*answer), R"({"events":3,"validated":true})");
  EXPECT_EQ(controller().data().to_text(), library);
  EXPECT_FALSE(fs::exists(path_));

  // The library holds "a" but the heads are empty, so the preview refuses where an import would as
  // well.
  const Result<bj::value> stale =
      feed_action("agenda/preview_ics", feed({"a"}), bj::object(), "2024-06-01T00:00:00Z");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kMoved);
}

TEST_F(ControllerAgenda, FeedActionsRefuseBadBodiesInOrder) {
  const bj::value ics = bj::string(feed({"a"}));
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // Several bodies have more than one fault, and the sentence shows which check comes first: the
  // feed text, then parsing it, then the fetch time, then the heads. "BEGIN:VCALENDAR" alone, for
  // example, lacks a time and heads too but is answered as an incomplete calendar. The heads must
  // be an object whose lists hold texts.
  const Case cases[] = {
      {"no ics", with({{"fetched_at", bj::string(kFetched)}, {"heads", bj::object()}}),
       "ICS-agenda ontbreekt"},
      {"ics not a text", with({{"ics", 5}}), "ICS-agenda ontbreekt"},
      {"the parser first", with({{"ics", "BEGIN:VCALENDAR"}}),
       "Kies een compleet ICS-agendabestand"},
      {"no fetched_at", with({{"ics", ics}, {"heads", bj::object()}}), "Bijwerktijd ontbreekt"},
      {"fetched_at not RFC 3339",
       with({{"ics", ics}, {"fetched_at", "2024-04-30 12:00"}, {"heads", bj::object()}}),
       "Bijwerktijd ongeldig"},
      {"no heads", with({{"ics", ics}, {"fetched_at", bj::string(kFetched)}}),
       "Revisies ontbreken"},
      {"heads an array",
       with({{"ics", ics}, {"fetched_at", bj::string(kFetched)}, {"heads", bj::array()}}),
       "Revisies ontbreken"},
      {"heads of a number",
       with({{"ics", ics},
             {"fetched_at", bj::string(kFetched)},
             {"heads", with({{key_of("a"), bj::array{1}}})}}),
       "Revisies ontbreken"},
  };
  for (const std::string_view action : {"agenda/preview_ics", "agenda/import_ics"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + std::string(c.name));
      const Result<bj::value> answer = controller().api(action, c.body);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.sentence);
    }
  }
  // The fixture starts without a library file, so a file here would mean that a refused action had
  // saved.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ControllerAgenda, ImportWhoseSaveFailsPutsTheLibraryBack) {
  import(feed({"a"}));
  const std::string library = controller().data().to_text();
  fs::remove(path_);
  fs::create_directories(path_);  // No file can be renamed over a folder.
  const Result<bj::value> answer =
      feed_action("agenda/import_ics", feed({"a", "b"}), agenda_heads(), "2024-06-01T00:00:00Z");
  // The import has already changed the library in memory when the save fails. The text must equal
  // the old one, without "b" and with the old refresh time.
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(controller().data().to_text(), library);
}

// ---------------------------------------------------------------------------------------------
// The online agenda cache

TEST_F(ControllerAgenda, AdoptsTheFirstCacheAndIgnoresItWhenOfferedAgain) {
  const agenda::Cache first = cache_of({appointment("a"), appointment("b")}, kFetched);
  const Result<bool> adopted = controller().accept_agenda_cache(first);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  // True says that the appointments changed, not merely that the cache was accepted. A later test
  // has a cache that is stored and still answers false.
  EXPECT_TRUE(*adopted);
  EXPECT_EQ(controller().online_agenda_cache(), first);
  EXPECT_TRUE(fs::exists(path_));

  // Removed so that a second save would be visible as a new file.
  fs::remove(path_);
  const Result<bool> again = controller().accept_agenda_cache(first);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(path_));  // Nothing was written.
}

TEST_F(ControllerAgenda, AdoptsOnlyCachesThatAreNotOlderAndCarriesVanishedAppointmentsForward) {
  const agenda::Cache held =
      cache_of({appointment("a"), appointment("b"), appointment("c")}, "2024-04-30T12:00:00Z");
  ASSERT_TRUE(controller().accept_agenda_cache(held).has_value());

  // A second older, with other appointments: ignored.
  Result<bool> answer =
      controller().accept_agenda_cache(cache_of({appointment("d")}, "2024-04-30T11:59:59Z"));
  // An older cache is no error: the answer succeeds with false and the held cache stays whole.
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_EQ(controller().online_agenda_cache(), held);

  // The same instant with another offset and other content: adopted, A and C carried forward.
  answer = controller().accept_agenda_cache(
      cache_of({appointment("b"), appointment("d")}, "2024-04-30T14:00:00+02:00"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(*answer);
  const agenda::Cache now = *controller().online_agenda_cache();
  // 14:00 at +02:00 is 12:00Z, the same instant as the held cache, and equal counts as not older.
  // The time is kept as it was written, not turned into UTC.
  EXPECT_EQ(now.fetched_at, "2024-04-30T14:00:00+02:00");
  // The offered appointments come first in their own order, then those found only in the held
  // cache in theirs: "b" and "d", then "a" and "c". The four checks below use these places, with
  // the carried ones marked as gone from the feed.
  EXPECT_EQ(uids_of(now.events), (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_TRUE(now.events[0].source_present);
  EXPECT_TRUE(now.events[1].source_present);
  EXPECT_FALSE(now.events[2].source_present);
  EXPECT_FALSE(now.events[3].source_present);

  // The same appointments fetched later: stored, but nothing changed.
  agenda::Cache later = now;
  later.fetched_at = "2024-05-01T08:00:00Z";
  answer = controller().accept_agenda_cache(later);
  ASSERT_TRUE(answer.has_value());
  // False although the new fetch time is stored and saved, as the next checks show. Callers cannot
  // take false to mean that nothing was written.
  EXPECT_FALSE(*answer);
  EXPECT_EQ(controller().online_agenda_cache(), later);
  Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->online_agenda_cache(), later);
}

TEST_F(ControllerAgenda, RefusesACacheThatCarryForwardPushesOverItsLimit) {
  // Neither cache is too big by itself. The 999 held appointments are all missing from the offered
  // one, so they are carried forward, and 999 + 2 = 1001 goes over the limit.
  std::vector<agenda::Event> many;
  for (int i = 0; i < 999; ++i) {
    many.push_back(appointment("held-" + std::to_string(i)));
  }
  const agenda::Cache held = cache_of(many, "2024-04-30T12:00:00Z");
  ASSERT_TRUE(controller().accept_agenda_cache(held).has_value());
  const std::string file = file_text();

  const Result<bool> answer = controller().accept_agenda_cache(
      cache_of({appointment("new-1"), appointment("new-2")}, "2024-05-01T12:00:00Z"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Te veel agenda-afspraken");
  // The limit is checked before anything is replaced, so both the held cache and the file stay as
  // they were.
  EXPECT_EQ(controller().online_agenda_cache(), held);
  EXPECT_EQ(file_text(), file);
}

TEST_F(ControllerAgenda, CacheActionsAdoptRecordsAndFeeds) {
  agenda::Event bad = appointment("x");
  // A title of spaces only counts as no title.
  bad.title = "   ";
  struct Case {
    std::string_view name, action;
    bj::value body;
    std::string_view sentence;
  };
  // An extra key is refused on the shape of the cache, before its bad time "x" is looked at. The
  // cache dated "gisteren" has no appointments, so the time is its one fault. A bad time sent with
  // a feed gets the sentence for caches here, not the one that "agenda/import_ics" gives.
  const Case refusals[] = {
      {"no cache", "agenda/cache", bj::object(), "Online agenda ongeldig"},
      {"cache with an extra key", "agenda/cache",
       with({{"cache", with({{"events", bj::array()}, {"fetched_at", "x"}, {"more", 1}})}}),
       "Online agenda ongeldig"},
      {"invalid appointment", "agenda/cache",
       with({{"cache", cache_of({bad}, kFetched).to_json()}}), "Agenda-afspraak ongeldig"},
      {"bad fetched_at", "agenda/cache", with({{"cache", cache_of({}, "gisteren").to_json()}}),
       "Agendaversie ongeldig"},
      {"no ics", "agenda/cache_ics", with({{"fetched_at", bj::string(kFetched)}}),
       "ICS-agenda ontbreekt"},
      {"no fetched_at", "agenda/cache_ics", with({{"ics", bj::string(feed({"a"}))}}),
       "Bijwerktijd ontbreekt"},
      {"unparsable feed", "agenda/cache_ics",
       with({{"ics", "BEGIN:VCALENDAR\nEND:VCALENDAR\nBEGIN:VCALENDAR\nEND:VCALENDAR"},
             {"fetched_at", bj::string(kFetched)}}),
       "Gebruik één agenda per import"},
      {"feed with a bad fetch time", "agenda/cache_ics",
       with({{"ics", bj::string(feed({"a"}))}, {"fetched_at", "nu"}}), "Agendaversie ongeldig"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api(c.action, c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    // Checked after every case, so a cache adopted by mistake is reported under the case that
    // caused it.
    EXPECT_FALSE(controller().online_agenda_cache().has_value());
  }

  Result<bj::value> answer = controller().api(
      "agenda/cache", with({{"cache", cache_of({appointment("a")}, kFetched).to_json()}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_object());
  answer = controller().api("agenda/cache_ics", with({{"ics", bj::string(feed({"b"}))},
                                                      {"fetched_at", "2024-05-01T00:00:00Z"}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // "a" came in as a record and "b" through a feed, yet "a" is carried forward behind "b". Both
  // actions feed the same cache by the same rules.
  EXPECT_EQ(uids_of(controller().online_agenda_cache()->events),
            (std::vector<std::string>{"b", "a"}));
  // An older feed is ignored, and still answered with the state.
  answer = controller().api("agenda/cache_ics", with({{"ics", bj::string(feed({"c"}))},
                                                      {"fetched_at", "2024-04-01T00:00:00Z"}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Still "b" and "a". Had the older feed been adopted, "c" would have made it three.
  EXPECT_EQ(controller().online_agenda_cache()->events.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// "agenda/feed" and the fetch context

TEST_F(ControllerAgenda, LinksAndUnlinksTheFeed) {
  // Without a feed address there is nothing to fetch, so the context is an error and not an empty
  // one.
  const Result<Controller::AgendaFetchContext> unlinked = controller().agenda_fetch_context();
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error(), "Koppel eerst de MORVEL-agendafeed");

  ASSERT_TRUE(controller().api("agenda/feed", with({{"url", bj::string(kFeedUrl)}})).has_value());
  EXPECT_EQ(controller().data().agenda_feed_url, kFeedUrl);
  Result<Controller::AgendaFetchContext> context = controller().agenda_fetch_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->feed_url, kFeedUrl);
  // The library has no appointments yet, so there are no heads to hold a download against.
  EXPECT_TRUE(context->heads.empty());

  import(feed({"a", "b"}));
  // The context is a snapshot and has to be asked for again after the import. It now holds the
  // heads of each appointment under its library key, as an import needs them.
  context = controller().agenda_fetch_context();
  ASSERT_TRUE(context.has_value());
  ASSERT_EQ(context->heads.size(), 2u);
  EXPECT_EQ(context->heads.at(key_of("a")), controller().data().store.heads(key_of("a")));

  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"no url", bj::object(), "Agenda-adres ontbreekt"},
      {"url not a text", with({{"url", nullptr}}), "Agenda-adres ontbreekt"},
      {"another host", with({{"url", "https://example.com/agenda.ics"}}),
       "Gebruik de HTTPS-agendafeed van app.morvel.nl"},
      {"plain http", with({{"url", "http://app.morvel.nl/agenda.ics"}}),
       "Gebruik de HTTPS-agendafeed van app.morvel.nl"},
  };
  // A refused address must leave the linked one in place, so each case also checks that the first
  // address is still there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api("agenda/feed", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(controller().data().agenda_feed_url, kFeedUrl);
  }

  // Fills the cache, so that the unlinking below can be seen to leave it alone.
  ASSERT_TRUE(controller().accept_agenda_cache(cache_of({appointment("c")}, kFetched)).has_value());
  // An empty text unlinks the feed, whereas a null or missing url is refused. Only the address
  // goes: the cache and the imported appointments remain.
  ASSERT_TRUE(controller().api("agenda/feed", with({{"url", ""}})).has_value());
  EXPECT_FALSE(controller().data().agenda_feed_url.has_value());
  EXPECT_TRUE(controller().online_agenda_cache().has_value());
  EXPECT_TRUE(stored("a").has_value());
}

// ---------------------------------------------------------------------------------------------
// "agenda/link_set"

TEST_F(ControllerAgenda, LinksAnAppointmentToASetlistAndUnlinksIt) {
  save_set(kSet);
  import(feed({"a"}));
  ASSERT_TRUE(link("a", bj::string(kSet)).has_value());
  EXPECT_EQ(stored("a")->set_id, kSet);
  // A null set_id clears the link and keeps the appointment.
  ASSERT_TRUE(link("a", nullptr).has_value());
  EXPECT_FALSE(stored("a")->set_id.has_value());

  // An appointment known only from the online agenda gets its library item.
  ASSERT_TRUE(
      controller().accept_agenda_cache(cache_of({appointment("online")}, kFetched)).has_value());
  // Makes sure the appointment is in the cache alone, so that the item found after linking was
  // made by the link itself.
  ASSERT_FALSE(stored("online").has_value());
  ASSERT_TRUE(link("online", bj::string(kSet)).has_value());
  ASSERT_TRUE(stored("online").has_value());
  EXPECT_EQ(stored("online")->set_id, kSet);
}

TEST_F(ControllerAgenda, LinkRefusesWithItsSentence) {
  save_set(kSet);
  save_set(kOtherSet);
  import(feed({"a", "b"}));
  // Deletes the second setlist, so that its id is well formed and once existed but can no longer
  // be linked to.
  ASSERT_TRUE(controller()
                  .api("set/delete", with({{"id", bj::string(kOtherSet)},
                                           {"heads", heads_of("set:" + std::string(kOtherSet))}}))
                  .has_value());
  fork(key_of("b"), appointment("b", "Hier").to_json(), appointment("b", "Daar").to_json());
  // The id and heads of "a" are read after all the setup, so the cases that use them fail on their
  // own fault and not on old heads.
  const bj::value a_id = bj::string(agenda::event_id("a"));
  const bj::value a_heads = heads_of(key_of("a"));
  // This name hides the link() helper for the rest of the test, so the bodies are written out in
  // full.
  const std::string link = "agenda/link_set";
  // The unknown and the conflicting appointment both send an empty head list and still get the
  // sentence about the appointment, so that is looked up before the heads are compared. With a
  // sound appointment and setlist, the same empty list is refused as stale.
  const std::vector<Refusal> cases = {
      {"no id", link, with({{"set_id", bj::string(kSet)}, {"heads", a_heads}}),
       "Afspraak ontbreekt"},
      {"unknown appointment", link,
       with({{"id", bj::string(agenda::event_id("z"))}, {"heads", bj::array()}}),
       "Afspraak ontbreekt of heeft een conflict"},
      {"appointment in conflict", link,
       with({{"id", bj::string(agenda::event_id("b"))}, {"heads", bj::array()}}),
       "Afspraak ontbreekt of heeft een conflict"},
      {"set_id a number", link, with({{"id", a_id}, {"set_id", 5}, {"heads", a_heads}}),
       "Diredadi ongeldig"},
      {"deleted setlist", link,
       with({{"id", a_id}, {"set_id", bj::string(kOtherSet)}, {"heads", a_heads}}),
       "Diredadi ontbreekt of heeft een conflict"},
      {"no heads", link, with({{"id", a_id}, {"set_id", bj::string(kSet)}}), "Revisies ontbreken"},
      {"stale heads", link,
       with({{"id", a_id}, {"set_id", bj::string(kSet)}, {"heads", bj::array()}}),
       "Dit item is gewijzigd. Lees de versies opnieuw."},
  };
  expect_refusals(cases);
}

TEST_F(ControllerAgenda, OnlyTheSixActionNamesExist) {
  // Near misses of real names: nothing after the prefix, a capital, a slash too many, and the
  // first part of "agenda/import_ics". They must be refused as unknown, so names are matched whole
  // and with their case.
  for (const std::string_view action :
       {"agenda/", "agenda/Feed", "agenda/feed/", "agenda/import"}) {
    SCOPED_TRACE(action);
    const Result<bj::value> answer = controller().api(action, bj::object());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Onbekende diredadiactie");
  }
}

}  // namespace
}  // namespace morvel_show_core
