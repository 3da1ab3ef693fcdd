/*
 * Pins the revision store end to end: each revision is filed under the hash of its canonical text,
 * an edit must name the item's current heads as parents, merge adds the revisions the other store
 * holds, and join_latest brings several heads back to one. Many tests edit a store, write it, read
 * it back and call validate(), because reading alone checks only the shape. Stamps take the wall
 * clock, so tests that depend on exact stamps, hashes or sizes hold a ScopedWallClock. Damaged
 * histories go around edit, through store_of or altered JSON.
 */
#include "core/src/sync.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/json_memory.h"
#include "base/src/sha256.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::sync {
namespace {

namespace bj = boost::json;
using morvel_base::clock::ScopedWallClock;
using testing_support::error_of;
using testing_support::parsed;

// The fixed time in milliseconds. It shows up in stamps as w1700000000000 followed by a counter,
// so hashes and byte counts stay the same on each run.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kChanged = "Dit item is gewijzigd. Lees de versies opnieuw.";
constexpr std::string_view kBadPackage = "Onbekend of te groot synchronisatiepakket";
constexpr std::string_view kAltered = "Onvolledige of gewijzigde revisiehistorie";
constexpr std::string_view kNotLatest =
    "Automatische versie verwijst niet naar de laatste wijziging";

std::chrono::system_clock::time_point at_millis(std::uint64_t millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

Revision revision(std::string id, std::string actor, std::set<std::string> parents,
                  std::optional<bj::value> value) {
  return Revision{std::move(id), std::move(actor), std::move(parents), std::move(value)};
}

// A store holding exactly `revisions`, each under its own hash, as a received package
// would: read from JSON, not yet validated.
Store store_of(const std::vector<Revision>& revisions, std::string library = "shared") {
  bj::object items;
  for (const Revision& r : revisions) {
    bj::value& item = items[r.id];
    // Indexing a new key gives a null value, which becomes an object on the item's first revision;
    // later revisions of that item join the same object. Two equal revisions hash alike and so end
    // up as one entry.
    if (!item.is_object()) {
      item = bj::object();
    }
    item.get_object()[r.hash()] = r.to_json();
  }
  bj::object json;
  json["format"] = kFormat;
  json["library"] = library;
  json["revisions"] = std::move(items);
  // The dereference needs a readable document. A missing parent or a bad actor gets through here,
  // since those are found by validate() and not by the reader.
  return *Store::from_json(json);
}

TEST(RevisionText, CanonicalTextAndIdArePinned) {
  const Revision r = revision("song:1", "dev:w1700000000000-0", {},
                              parsed(R"({"title":"Café \"Noord\"\n\t\\ €\/","tempo":120.0,
                                         "ratio":0.5,"big":1e16,"tiny":1.5e-7,"count":7,
                                         "neg":-3,"ctl":"\u0001"})"));
  // The four members keep a fixed order while keys inside the value are sorted. Numbers keep their
  // kind: 120.0 does not become 120, and 1e16 is written as 1e+16. The escaped slash comes back as
  // a plain one, the control character stays escaped, and accented letters are written as they
  // are.
  EXPECT_EQ(r.canonical_text(),
            R"({"id":"song:1","actor":"dev:w1700000000000-0","parents":[],"value":{"big":1e+16,)"
            R"("count":7,"ctl":"\u0001","neg":-3,"ratio":0.5,"tempo":120.0,"tiny":1.5e-7,)"
            R"("title":"Café \"Noord\"\n\t\\ €/"}})");
  // Revisions are stored and named as parents by this hash, so a change in number or string
  // formatting would make validate() refuse histories already written.
  EXPECT_EQ(r.hash(), "c33d6eefb75e0d5e2a91418c16694b35961924c008fbcf0dc0486bae1f33cf93");

  // An absent value and JSON null are both written as null, and read back as absent.
  const Revision deleted = revision("song:1", "a:w1-0", {"x", "b"}, std::nullopt);
  // Parents are a set, so x, b is written as b, x and the hash does not depend on the order in
  // which they were given.
  EXPECT_EQ(deleted.canonical_text(),
            R"({"id":"song:1","actor":"a:w1-0","parents":["b","x"],"value":null})");
  EXPECT_EQ(revision("song:1", "a:w1-0", {"x", "b"}, bj::value(nullptr)).hash(), deleted.hash());
  EXPECT_FALSE(Revision::from_json(deleted.to_json())->value.has_value());
}

TEST(RevisionText, ReaderAcceptsBothFormsAndSkipsUnknownKeys) {
  // The doubled parent p collapses in the set, leaving two, and the unknown member does not reach
  // the hash. Both forms must give one hash, or the same revision would get two ids.
  const Revision from_object = *Revision::from_json(parsed(
      R"({"value":{"b":1,"a":2},"parents":["p","p","o"],"extra":0,"actor":"a:w1-0","id":"k"})"));
  const Revision from_array =
      *Revision::from_json(parsed(R"(["k","a:w1-0",["o","p"],{"a":2,"b":1}])"));
  EXPECT_TRUE(same_revision(from_object, from_array));
  EXPECT_EQ(from_object.parents.size(), 2u);
  EXPECT_EQ(from_object.hash(), from_array.hash());

  // The array form needs all four elements and the object form needs parents; a number where text
  // is expected is refused and not converted.
  for (const std::string_view bad : {R"(["k","a:w1-0",[]])", R"({"id":"k","actor":"a:w1-0"})",
                                     R"({"id":"k","actor":1,"parents":[]})",
                                     R"({"id":"k","actor":"a","parents":[1]})", R"("k")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Revision::from_json(parsed(bad)).has_value());
  }
}

// A revision read from a tree in a short-lived arena (as a library file is read) must not
// keep a value that lives in it: the arena goes once the file is read.
TEST(RevisionText, ReadValueOutlivesTheTreeItCameFrom) {
  std::optional<Revision> read;
  {
    bj::monotonic_resource arena;
    // Copying the parsed tree with &arena places it in the arena. A storage pointer made from a
    // plain address does not keep the arena alive, so the reader has to copy the value out even
    // though the tree is moved in.
    bj::value tree(
        *morvel_base::json::parse(
            R"({"id":"k","actor":"a:w1-0","parents":[],"value":{"title":"Een lange titel van een nummer"}})",
            1024),
        &arena);
    read = *Revision::from_json(std::move(tree));
  }
  ASSERT_TRUE(read->value.has_value());
  EXPECT_EQ(read->value->storage().get(), bj::storage_ptr().get());  // The default resource.
  EXPECT_EQ(read->value->at("title").as_string(), "Een lange titel van een nummer");
  EXPECT_EQ(
      read->canonical_text(),
      R"({"id":"k","actor":"a:w1-0","parents":[],"value":{"title":"Een lange titel van een nummer"}})");
}

// A value read from a document arena stays in it, which it keeps alive: nothing is copied.
TEST(RevisionText, ReadValueKeepsItsDocumentArena) {
  std::optional<Revision> read;
  {
    bj::value tree = *morvel_base::json::parse_document(
        R"({"id":"k","actor":"a:w1-0","parents":[],"value":{"title":"Een lange titel van een nummer"}})",
        1024);
    read = *Revision::from_json(std::move(tree));
  }
  ASSERT_TRUE(read->value.has_value());
  // The content check alone would also pass for a copy; this one shows that the value still sits
  // in the arena.
  EXPECT_TRUE(morvel_base::json::in_document_arena(*read->value));
  EXPECT_EQ(read->value->at("title").as_string(), "Een lange titel van een nummer");
}

// A store read from a document keeps what it needs of it through copies and moves, whichever
// of them goes last, and writes the text it was read from.
TEST(StoreText, StoreReadFromADocumentOutlivesItsReading) {
  ScopedWallClock clock(at_millis(kNow));
  Store written = Store::create("shared");
  ASSERT_TRUE(written.edit("song:a", "dev", parsed(R"({"title":"Een lange titel"})"), {}));
  ASSERT_TRUE(written.edit("song:b", "dev", parsed(R"({"title":"Nog een titel"})"), {}));
  const std::string text = written.to_text();
  std::optional<Store> copy;
  {
    std::optional<Store> read;
    {
      bj::value tree = *morvel_base::json::parse_document(text, text.size());
      read = *Store::from_json(std::move(tree));
    }
    ASSERT_TRUE(read->validate().has_value());
    copy = *read;
    Store moved = std::move(*read);
    // Only the moved-from shell goes here; moved must not lean on it. At the end of the block
    // moved goes too, and copy is the last store left with values from the document.
    read.reset();
    EXPECT_EQ(moved.to_text(), text);
  }
  EXPECT_EQ(copy->to_text(), text);
  ASSERT_TRUE(copy->edit("song:a", "dev", parsed(R"({"title":"Anders"})"), copy->heads("song:a")));
  EXPECT_EQ(copy->values("song:b").front()->value->at("title").as_string(), "Nog een titel");
  EXPECT_TRUE(copy->validate().has_value());
}

// A store read from a held document arena keeps the arena through copies, moves and
// assignments, whichever goes last, while the document itself is long gone.
TEST(StoreText, StoreReadFromAHeldArenaKeepsItThroughCopiesAndMoves) {
  ScopedWallClock clock(at_millis(kNow));
  Store written = Store::create("shared");
  ASSERT_TRUE(written.edit("song:a", "dev", parsed(R"({"title":"Een lange titel"})"), {}));
  ASSERT_TRUE(written.edit("song:b", "dev", parsed(R"({"title":"Nog een titel"})"), {}));
  const std::string text = written.to_text();
  // Each call reads the text afresh, so each store made here starts with an arena of its own. The
  // arena is handed over beside the root, as the document that held both ends with the call.
  const auto read = [&] {
    morvel_base::json::Document document =
        std::move(morvel_base::json::read_document_uncounted(text, text.size())->document);
    return *Store::from_json(std::move(document.root), document.arena);
  };
  std::optional<Store> copy;
  {
    Store store = read();
    EXPECT_TRUE(morvel_base::json::in_held_arena(*store.values("song:b").front()->value));
    ASSERT_TRUE(store.validate().has_value());
    copy = store;
    Store moved = std::move(store);
    EXPECT_EQ(moved.to_text(), text);
    moved = read();  // Drops the first arena's values before the arena.
    EXPECT_EQ(moved.to_text(), text);
    moved = *copy;
    EXPECT_EQ(moved.to_text(), text);
  }
  EXPECT_EQ(copy->to_text(), text);
  ASSERT_TRUE(copy->edit("song:a", "dev", parsed(R"({"title":"Anders"})"), copy->heads("song:a")));
  EXPECT_EQ(copy->values("song:b").front()->value->at("title").as_string(), "Nog een titel");
  EXPECT_TRUE(copy->validate().has_value());
}

TEST(StoreText, SecondWriteIsByteIdentical) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  ASSERT_TRUE(store.edit("song:a", "dev", parsed(R"({"z":[1.0,2],"a":"é"})"), {}).has_value());
  ASSERT_TRUE(store.edit("set:b", "dev", parsed(R"({"name":"Zomer"})"), {}).has_value());
  const std::string text = store.to_text();
  // text_size() has to agree with the written text to the byte, because the limit tests below work
  // out the free room with it.
  EXPECT_EQ(text.size(), store.text_size());
  const Store again = *Store::from_json(parsed(text));
  EXPECT_EQ(again.to_text(), text);
  EXPECT_EQ(again.text_size(), text.size());
  EXPECT_TRUE(again.validate().has_value());
  EXPECT_EQ(morvel_base::json::canonical_text(store.to_json()),
            morvel_base::json::canonical_text(again.to_json()));
  // The array form is read by position as format, library, revisions. Leaving out the revisions is
  // refused in both forms, while an empty object of them is fine.
  EXPECT_TRUE(Store::from_json(parsed(R"(["morvel-sync-1","shared",{}])")).has_value());
  EXPECT_FALSE(Store::from_json(parsed(R"(["morvel-sync-1","shared"])")).has_value());
  EXPECT_FALSE(Store::from_json(parsed(R"({"format":"morvel-sync-1","library":"x"})")).has_value());
}

TEST(StoreEdit, StampsAndClock) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  const std::string first = *store.edit("song:a", "dev-1", bj::value(1), {});
  // The wall clock has not moved since the first edit, so the milliseconds stay and the counter
  // goes from 0 to 1.
  const std::string second = *store.edit("song:a", "dev-1", bj::value(2), {first});
  EXPECT_EQ(store.revisions().at("song:a").at(first).actor, "dev-1:w1700000000000-0");
  EXPECT_EQ(store.revisions().at("song:a").at(second).actor, "dev-1:w1700000000000-1");
  EXPECT_EQ(store.revisions().at("song:a").at(second).parents, std::set<std::string>{first});

  // With the wall clock an hour behind, the next edit still ranks above everything.
  clock.set(at_millis(kNow - 3'600'000));
  // This is another item, yet the counter goes on to 2: the clock an edit must exceed is that of
  // the whole store and not of the item. Had the wall clock been followed, the edit would rank
  // below older ones.
  const std::string third = *store.edit("song:b", "dev-1", bj::value(3), {});
  EXPECT_EQ(store.revisions().at("song:b").at(third).actor, "dev-1:w1700000000000-2");

  clock.set(at_millis(kNow + 5));
  // Once the wall clock passes the highest stamp, its milliseconds are taken over and the counter
  // starts again at 0.
  const std::string fourth = *store.edit("song:b", "dev-1", bj::value(4), {third});
  EXPECT_EQ(store.revisions().at("song:b").at(fourth).actor, "dev-1:w1700000000005-0");

  // A clock before the epoch counts as 0, which is not ahead of the empty store's (0, 0).
  ScopedWallClock before_epoch(at_millis(0) - std::chrono::hours(1));
  Store fresh = Store::create("shared");
  const std::string id = *fresh.edit("song:c", "x", bj::value(1), {});
  EXPECT_EQ(fresh.revisions().at("song:c").at(id).actor, "x:w0-1");
}

TEST(StoreEdit, ActorIds) {
  ScopedWallClock clock(at_millis(kNow));
  const std::string fifty(50, 'a');
  const std::string fifty_one(51, 'a');
  // A device id of 50 bytes stands in the stamp as it is; a longer one is replaced by 50 digits of
  // its hash. With two 20-digit numbers a stamp so comes to at most 50 + 2 + 20 + 1 + 20 = 93
  // bytes.
  EXPECT_EQ(edit_stamp(fifty, {7, 1}), fifty + ":w7-1");
  // The first 50 hexadecimal digits of the SHA-256 of 51 times "a".
  EXPECT_EQ(edit_stamp(fifty_one, {7, 1}),
            "bfc5fe0e360152ca98c50fab4ed7e3078c17debc2917740d50:w7-1");
}

TEST(StoreEdit, RefusesWithItsSentenceAndChangesNothing) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  const std::string a = *store.edit("song:a", "dev", bj::value(1), {});
  const std::string b = *store.edit("song:a", "dev", bj::value(2), {a});
  const std::string before = store.to_text();

  struct Case {
    std::string name;
    std::string key;
    std::string actor;
    std::set<std::string> heads;
    std::string_view sentence;
  };
  // The heads passed must equal the item's heads exactly, here {b}: an empty set, a superset and
  // an outdated set are refused, and a new item takes the empty set. A bad device id and a bad key
  // have their own sentences.
  const Case cases[] = {
      {"new item with heads", "song:new", "dev", {b}, kChanged},
      {"stale heads", "song:a", "dev", {a}, kChanged},
      {"superset of heads", "song:a", "dev", {a, b}, kChanged},
      {"no heads for an existing item", "song:a", "dev", {}, kChanged},
      {"empty actor", "song:a", "", {b}, "Ongeldige apparaatidentiteit"},
      {"actor of 101 bytes", "song:a", std::string(101, 'a'), {b}, "Ongeldige apparaatidentiteit"},
      {"actor with a dot", "song:a", "dev.1", {b}, "Ongeldige apparaatidentiteit"},
      {"actor with a space", "song:a", "dev 1", {b}, "Ongeldige apparaatidentiteit"},
      {"key with a slash", "song/x", "dev", {}, "Ongeldige item- of apparaatidentiteit"},
      {"key of 101 bytes",
       std::string(101, 'k'),
       "dev",
       {},
       "Ongeldige item- of apparaatidentiteit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> edited = store.edit(c.key, c.actor, bj::value(9), c.heads);
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error(), c.sentence);
    EXPECT_EQ(store.to_text(), before);
  }
  // Key and device id may both be 100 bytes long; the cases above refuse 101.
  EXPECT_TRUE(
      store.edit(std::string(100, 'k'), std::string(100, 'a'), bj::value(9), {}).has_value());
}

TEST(StoreEdit, DeletionWritesNull) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  const std::string a = *store.edit("song:a", "dev", bj::value(1), {});
  // Deleting is an edit without a value. The item keeps its history and its head, which is how it
  // differs from song:none, an item that never existed and has no heads at all.
  const std::string gone = *store.edit("song:a", "dev", std::nullopt, {a});
  EXPECT_NE(store.to_text().find("\"value\":null"), std::string::npos);
  const std::vector<const Revision*> heads = store.values("song:a");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(store.heads("song:a"), std::set<std::string>{gone});
  EXPECT_FALSE(heads[0]->value.has_value());
  EXPECT_TRUE(store.heads("song:none").empty());
  EXPECT_TRUE(store.values("song:none").empty());
}

TEST(StoreEdit, WallClockRunsOutOfCounter) {
  ScopedWallClock clock(at_millis(5));
  // The stored counter is the largest 64-bit value and the wall clock stands at the same
  // millisecond. A counter one higher would wrap round to 0 and rank below the stored revision, so
  // the edit is refused.
  const std::string full = "x:w5-" + std::to_string(std::numeric_limits<std::uint64_t>::max());
  for (const bool validated : {false, true}) {
    SCOPED_TRACE(validated ? "validated store" : "store as read");
    Store store = store_of({revision("song:a", full, {}, bj::value(1))});
    if (validated) {
      ASSERT_TRUE(store.validate().has_value());
    }
    const Result<std::string> edited = store.edit("song:b", "dev", bj::value(2), {});
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error(), "Wijzigingsklok is vol");
  }
  // A wall clock ahead of the full counter starts a fresh millisecond.
  clock.set(at_millis(6));
  Store store = store_of({revision("song:a", full, {}, bj::value(1))});
  EXPECT_TRUE(store.edit("song:b", "dev", bj::value(2), {}).has_value());
}

// A value that makes the revision text of a first revision of `key`, stamped `stamp`,
// exactly `size` bytes.
bj::value value_for_revision_size(std::size_t size, std::string key = "song:a",
                                  std::string stamp = "dev:w1700000000000-0") {
  // The probe's value is an empty string, so each x adds one byte to the text. The size must be no
  // smaller than the probe's text, as the subtraction is unsigned, and key and stamp must be as
  // long as those the edit will write, or the result is off by the difference.
  const Revision probe = revision(std::move(key), std::move(stamp), {}, bj::value(""));
  return bj::value(std::string(size - probe.canonical_text().size(), 'x'));
}

TEST(RevisionLimits, SizeAndParents) {
  const Revision exact =
      revision("song:a", "dev:w1700000000000-0", {}, value_for_revision_size(kMaxRevisionText));
  ASSERT_EQ(exact.canonical_text().size(), kMaxRevisionText);
  EXPECT_TRUE(exact.validate().has_value());
  const Revision over =
      revision("song:a", "dev:w1700000000000-0", {}, value_for_revision_size(kMaxRevisionText + 1));
  EXPECT_EQ(error_of(over.validate()), "Revisie is te groot");

  std::set<std::string> parents;
  for (int i = 0; i < 65; ++i) {
    parents.insert("p" + std::to_string(i));
  }
  EXPECT_EQ(error_of(revision("song:a", "a", parents, bj::value(1)).validate()),
            "Revisie is te groot");
  // One parent fewer leaves 64, the largest number accepted.
  parents.erase(parents.begin());
  EXPECT_TRUE(revision("song:a", "a", parents, bj::value(1)).validate().has_value());

  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  EXPECT_TRUE(
      store.edit("song:a", "dev", value_for_revision_size(kMaxRevisionText), {}).has_value());
  // The second edit gets counter 1 in place of 0 and the key song:b, both as long as what the
  // helper assumed, so its text is exactly one byte over.
  EXPECT_EQ(store.edit("song:b", "dev", value_for_revision_size(kMaxRevisionText + 1), {}).error(),
            "Revisie is te groot");
}

TEST(StoreLimits, TenThousandRevisionsAndSixMebibytes) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  // At well under 300 bytes an item the text stays below 3 MB, so the refusal that follows comes
  // from the number of revisions and not from the size.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(store.edit("song:" + std::to_string(i), "dev", bj::value(i), {}).has_value());
  }
  EXPECT_TRUE(store.validate().has_value());
  const std::string full_text = store.to_text();
  EXPECT_EQ(store.text_size(), full_text.size());

  // The same refusal whether the store was validated before or has just been read.
  for (const bool validated : {true, false}) {
    SCOPED_TRACE(validated ? "validated store" : "store as read");
    Store copy = validated ? store : *Store::from_json(parsed(full_text));
    const Result<std::string> edited = copy.edit("song:x", "dev", bj::value(1), {});
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error(), kBadPackage);
    EXPECT_EQ(copy.revision_count(), 10'000u);
  }
  // Library names of 0 and 101 bytes are refused and 100 is accepted, with the same sentence as an
  // oversized store.
  EXPECT_EQ(error_of(store_of({}, "").validate()), kBadPackage);
  EXPECT_EQ(error_of(store_of({}, std::string(101, 'l')).validate()), kBadPackage);
  EXPECT_TRUE(store_of({}, std::string(100, 'l')).validate().has_value());
  // An unknown format is no reading error: from_json gives a store and validate() refuses it.
  EXPECT_EQ(error_of(Store::from_json(
                         parsed(R"({"format":"morvel-sync-2","library":"x","revisions":{}})"))
                         ->validate()),
            kBadPackage);
}

TEST(StoreLimits, TextSizeLimitIsExact) {
  // Fill a store with large revisions until the next one of a chosen size lands exactly
  // on 6 MiB; that one passes and one byte more does not, validated or as read.
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  int n = 0;
  // The loop ends once the free room is at most one full revision plus 500 bytes, so that one last
  // revision can fill it.
  while (kMaxStoreText - store.text_size() > kMaxRevisionText + 500) {
    // The helper counts with the key song:a and counter 0, while song:12 with counter 12 makes the
    // text 2 bytes longer: the 200 bytes of slack absorb that. The other bound keeps close to
    // 40,000 bytes free for the last revision.
    const std::size_t size =
        std::min(kMaxRevisionText - 200, kMaxStoreText - store.text_size() - 40'000);
    ASSERT_TRUE(store.edit("song:" + std::to_string(n++), "dev", value_for_revision_size(size), {})
                    .has_value());
  }
  const std::string key = "song:" + std::to_string(n);
  // Bytes a new item adds besides its revision text: ,"key":{"<64 hex>":...}
  const std::size_t overhead = 1 + (key.size() + 2) + 1 + 2 + 66 + 1;
  // For a key of 7 bytes the overhead is comma 1, quoted key 9, colon 1, braces 2, quoted hash 66
  // and colon 1, in all 80 bytes.
  const std::size_t room = kMaxStoreText - store.text_size() - overhead;
  // Keeps the two limits apart: even room + 1 stays within one revision's limit, so the refusal
  // below can come only from the size of the whole store.
  ASSERT_LT(room, kMaxRevisionText);
  // Every edit so far fell in the same millisecond, so the next counter is `n`.
  const std::string stamp = "dev:w" + std::to_string(kNow) + "-" + std::to_string(n);
  const std::string text = store.to_text();
  for (const bool validated : {true, false}) {
    SCOPED_TRACE(validated ? "validated store" : "store as read");
    Store exact = validated ? store : *Store::from_json(parsed(text));
    Store over = exact;
    const Result<std::string> fits =
        exact.edit(key, "dev", value_for_revision_size(room, key, stamp), {});
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(exact.text_size(), kMaxStoreText);
    EXPECT_EQ(exact.to_text().size(), kMaxStoreText);
    EXPECT_EQ(over.edit(key, "dev", value_for_revision_size(room + 1, key, stamp), {}).error(),
              kBadPackage);
  }

  // A merge keeps the limit as exactly: the fitting revision merged into the store before it
  // lands on 6 MiB; with a small item beside it, the merged store is over.
  Store fitting = store;
  ASSERT_TRUE(fitting.edit(key, "dev", value_for_revision_size(room, key, stamp), {}).has_value());
  Store merged = store;
  ASSERT_TRUE(merged.merge(fitting).has_value());
  EXPECT_EQ(merged.text_size(), kMaxStoreText);
  EXPECT_EQ(merged.to_text().size(), kMaxStoreText);
  Store beside = store;
  ASSERT_TRUE(beside.edit("song:z", "dev", bj::value(1), {}).has_value());
  const std::string beside_text = beside.to_text();
  // Each store is valid in itself; only the sum is too large, by the bytes of song:z. The refused
  // merge has to leave the text as it was.
  EXPECT_EQ(beside.merge(fitting).error(), kBadPackage);
  EXPECT_EQ(beside.to_text(), beside_text);
}

TEST(StoreValidate, RefusesDamagedHistories) {
  const Revision root = revision("song:a", "a:w1-0", {}, bj::value(1));
  const Revision child = revision("song:a", "a:w2-0", {root.hash()}, bj::value(2));
  // The orphan is filed under its true hash, so the one thing wrong with it is a parent the item
  // does not hold.
  const Revision orphan = revision("song:a", "a:w2-0", {std::string(64, '0')}, bj::value(2));

  EXPECT_TRUE(store_of({root, child}).validate().has_value());

  // A value changed after the revision was written: its id no longer is its hash.
  bj::value altered = store_of({root}).to_json();
  altered.at("revisions").at("song:a").at(root.hash()).at("value") = 7;
  EXPECT_EQ(error_of(Store::from_json(altered)->validate()), kAltered);

  // A missing parent gets the same sentence as an altered value here, whereas revision_ranks
  // called directly answers with a sentence of its own.
  EXPECT_EQ(error_of(store_of({root, orphan}).validate()), kAltered);

  // A revision filed under another item key.
  bj::value moved = store_of({root}).to_json();
  bj::object& items = moved.at("revisions").as_object();
  items["song:b"] = items["song:a"];
  items.erase("song:a");
  EXPECT_EQ(error_of(Store::from_json(moved)->validate()), kAltered);

  bj::value empty_item = store_of({root}).to_json();
  empty_item.at("revisions").as_object()["song:0"] = bj::object();
  EXPECT_EQ(error_of(Store::from_json(empty_item)->validate()), "Leeg historie-item");

  EXPECT_EQ(error_of(store_of({revision("song:a", "a b", {}, bj::value(1))}).validate()),
            "Ongeldige item- of apparaatidentiteit");

  // A latest merge that names an earlier head: rank texts refuse whole stores too.
  const Revision other = revision("song:a", "b:w3-0", {root.hash()}, bj::value(3));
  // The join carries the value of the head it names, so nothing but the choice is wrong: other, at
  // w3, ranks above child, at w2, and is the one a latest merge has to name.
  const Revision bad_join = revision("song:a", std::string(kLatestMergePrefix) + child.hash(),
                                     {child.hash(), other.hash()}, bj::value(2));
  EXPECT_EQ(error_of(store_of({root, child, other, bad_join}).validate()), kNotLatest);
}

// A store large enough that its check is spread over several threads: a fault anywhere is
// found, and of two faults the one written first is the one answered.
TEST(StoreValidate, FindsTheFirstFaultOfALargeStore) {
  Store store = Store::create("shared");
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(
        store.edit("song:" + std::to_string(10000 + i), "dev", bj::value(i), {}).has_value());
  }
  const bj::value whole = store.to_json();
  ASSERT_TRUE(Store::from_json(whole)->validate().has_value());
  // The item keys sort as written: song:10000 is checked first, song:12999 last.
  const auto altered = [&](std::initializer_list<std::string_view> keys) {
    // Puts -1 in the first revision of each named item and leaves its id as it was, so the hash no
    // longer matches. The values written were 0 and up, so -1 is a change for each item.
    bj::value copy = whole;
    for (const std::string_view key : keys) {
      bj::object& item = copy.at("revisions").at(key).as_object();
      item.begin()->value().at("value") = -1;
    }
    return Store::from_json(copy);
  };
  EXPECT_EQ(error_of(altered({"song:12999"})->validate()), kAltered);
  EXPECT_EQ(error_of(altered({"song:10001"})->validate()), kAltered);
  bj::value emptied = whole;
  emptied.at("revisions").at("song:10002").as_object().clear();
  emptied.at("revisions")
      .at("song:12998")
      .at(emptied.at("revisions").at("song:12998").as_object().begin()->key())
      .at("value") = -1;
  // Two kinds of fault are tried in both orders: here the empty item comes first, below the
  // altered value does. The place in the store decides, not the kind of fault or which thread is
  // done first.
  EXPECT_EQ(error_of(Store::from_json(emptied)->validate()), "Leeg historie-item");
  bj::value both = whole;
  both.at("revisions").at("song:12998").as_object().clear();
  both.at("revisions")
      .at("song:10002")
      .at(both.at("revisions").at("song:10002").as_object().begin()->key())
      .at("value") = -1;
  EXPECT_EQ(error_of(Store::from_json(both)->validate()), kAltered);
}

// The revisions of a large store are read on several threads: the answer is still the first
// failure in the text's order, an item that is no object included.
TEST(StoreText, ReadingALargeStoreAnswersTheFirstFaultInTextOrder) {
  Store store = Store::create("shared");
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(
        store.edit("song:" + std::to_string(10000 + i), "dev", bj::value(i), {}).has_value());
  }
  const bj::value whole = store.to_json();
  // Both readers: one taking the values out of its own tree, one copying them from a tree
  // that stays as it was.
  for (const bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed tree" : "owned tree");
    // Builds the store's JSON with up to two faults, an actor that is a number and an item that is
    // text, and reads it on the route under test. It returns the result of reading alone;
    // validate() is not involved.
    const auto with = [&](std::string_view unreadable, std::string_view not_object) {
      bj::value copy = whole;
      bj::object& items = copy.at("revisions").as_object();
      if (!unreadable.empty()) {
        items.at(unreadable).as_object().begin()->value().at("actor") = 7;
      }
      if (!not_object.empty()) {
        items.at(not_object) = "geen object";
      }
      if (!borrowed) {
        return Store::from_json(std::move(copy));
      }
      const bj::value kept = copy;
      Result<Store> read = Store::copied_from_json(copy);
      EXPECT_EQ(copy, kept);
      return read;
    };
    constexpr std::string_view kBadActor = "Het veld \"actor\" heeft een ongeldige waarde.";
    constexpr std::string_view kBadItem = "Het veld \"revisions\" heeft een ongeldige waarde.";
    EXPECT_EQ(error_of(with("song:12000", "")), kBadActor);
    EXPECT_EQ(error_of(with("", "song:12000")), kBadItem);
    // With both faults present the earlier key answers: 12000 before 12500 gives the actor, 10500
    // before 12500 the item.
    EXPECT_EQ(error_of(with("song:12000", "song:12500")), kBadActor);
    EXPECT_EQ(error_of(with("song:12500", "song:10500")), kBadItem);
    const Result<Store> read = with("", "");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->to_text(), store.to_text());
    EXPECT_TRUE(read->validate().has_value());
  }
}

// The values' check runs with the store's own check, which answers first; of the values the
// first refused in key and id order is answered, whether or not the store was checked before.
TEST(StoreValidate, ValuesAreCheckedAfterTheStoreInStoreOrder) {
  Store store = Store::create("shared");
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(
        store.edit("song:" + std::to_string(10000 + i), "dev", bj::value(i), {}).has_value());
  }
  // Of the values 0 to 2999 this refuses 1001, 1003 and so on to 2999, a thousand in all, so many
  // parts of the store hold a refusal and 1001 must still be the one answered. as_int64 throws on
  // another kind, so the values have to be signed integers.
  const Store::ValueCheck refuse_odd_above_1000 = [](std::string_view,
                                                     const bj::value& value) -> Result<void> {
    const std::int64_t number = value.as_int64();
    if (number > 1000 && number % 2 == 1) {
      return morvel_base::Error("oneven " + std::to_string(number));
    }
    return {};
  };
  const bj::value whole = store.to_json();
  EXPECT_EQ(error_of(Store::from_json(whole)->validate_values(refuse_odd_above_1000)),
            "oneven 1001");
  const Store checked = *Store::from_json(whole);
  ASSERT_TRUE(checked.validate().has_value());
  EXPECT_EQ(error_of(checked.validate_values(refuse_odd_above_1000)), "oneven 1001");
  bj::value damaged = whole;
  // The altered value 3 would pass the callback and sits in the last item, far behind the refusal
  // at song:11001. The store's own fault still answers first.
  damaged.at("revisions").at("song:12999").as_object().begin()->value().at("value") = 3;
  EXPECT_EQ(error_of(Store::from_json(damaged)->validate_values(refuse_odd_above_1000)), kAltered);
  EXPECT_TRUE(
      Store::from_json(whole)
          ->validate_values([](std::string_view, const bj::value&) -> Result<void> { return {}; })
          .has_value());
}

TEST(StoreMerge, DivergingEditsThenJoinLatest) {
  ScopedWallClock clock(at_millis(kNow));
  Store phone = Store::create("shared");
  const std::string base = *phone.edit("song:a", "phone", parsed(R"({"title":"Oud"})"), {});
  // The copy shares the base revision, so both later edits name it as parent and the merged item
  // has two heads.
  Store laptop = phone;
  clock.set(at_millis(kNow + 10));
  const std::string from_phone =
      *phone.edit("song:a", "phone", parsed(R"({"title":"Telefoon"})"), {base});
  clock.set(at_millis(kNow + 20));
  const std::string from_laptop =
      *laptop.edit("song:a", "laptop", parsed(R"({"title":"Laptop"})"), {base});

  // merge counts the revisions added: the laptop holds two, but base is known already. A second
  // merge finds nothing new and adds 0.
  EXPECT_EQ(*phone.merge(laptop), 1u);
  EXPECT_EQ(phone.heads("song:a"), (std::set<std::string>{from_phone, from_laptop}));
  EXPECT_EQ(*phone.merge(laptop), 0u);

  EXPECT_EQ(*phone.join_latest(), 1u);
  const std::vector<const Revision*> heads = phone.values("song:a");
  ASSERT_EQ(heads.size(), 1u);
  // The join takes actor, parents and value from the heads alone, with no device id or time in it,
  // so two devices that join the same heads write the same revision under the same id.
  EXPECT_EQ(heads[0]->actor, std::string(kLatestMergePrefix) + from_laptop);
  EXPECT_EQ(heads[0]->parents, (std::set<std::string>{from_phone, from_laptop}));
  EXPECT_EQ(morvel_base::json::canonical_text(*heads[0]->value), R"({"title":"Laptop"})");
  EXPECT_EQ(*phone.join_latest(), 0u);
  EXPECT_TRUE(phone.validate().has_value());

  // The joined store merges back into the laptop, which then agrees.
  EXPECT_EQ(*laptop.merge(phone), 2u);
  EXPECT_EQ(*laptop.join_latest(), 0u);
  EXPECT_EQ(laptop.to_text(), phone.to_text());

  // The next edit names the automatic revision as its parent.
  const std::string joined = *phone.heads("song:a").begin();
  EXPECT_TRUE(phone.edit("song:a", "phone", bj::value(1), {joined}).has_value());
}

TEST(StoreStamp, NamesTheRevisionsHeldAndMovesWithEveryChange) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  const std::string first = *store.edit("song:a", "phone", bj::value(1), {});
  Store copy = store;
  EXPECT_EQ(copy.stamp(), store.stamp());
  // Two empty stores made apart hold the same content and still differ: equal stamps mean a copy
  // or an unchanged store, and not merely equal text.
  EXPECT_FALSE(Store::create("shared").stamp() == Store::create("shared").stamp());

  const StoreStamp before = store.stamp();
  // Refused because an edit of an existing item must name its heads; the stamp must not move for
  // it, or an unchanged store would look changed.
  EXPECT_FALSE(store.edit("song:a", "phone", bj::value(2), {}).has_value());
  EXPECT_EQ(store.stamp(), before);  // A refused edit changes nothing.
  ASSERT_TRUE(copy.edit("song:a", "laptop", bj::value(3), {first}).has_value());
  EXPECT_FALSE(copy.stamp() == before);
  EXPECT_TRUE(store.edit("song:a", "phone", bj::value(2), {first}).has_value());
  const StoreStamp edited = store.stamp();
  EXPECT_FALSE(edited == before);
  ASSERT_EQ(*store.merge(copy), 1u);
  EXPECT_FALSE(store.stamp() == edited);
  const StoreStamp merged = store.stamp();
  ASSERT_EQ(*store.join_latest(), 1u);
  EXPECT_FALSE(store.stamp() == merged);
  EXPECT_EQ(store.heads("song:a").size(), 1u);
}

TEST(StoreCheckpoint, RestorePutsTheStoreBackAsItWas) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  const std::string base = *store.edit("song:a", "phone", bj::value(1), {});
  ASSERT_TRUE(store.edit("song:b", "phone", bj::value(2), {}).has_value());
  const std::string text = store.to_text();
  const StoreStamp stamp = store.stamp();

  // song:a exists and song:c does not: restoring has to put the old history back in the one case
  // and remove the item in the other.
  for (const std::string key : {"song:a", "song:c"}) {
    SCOPED_TRACE(key);
    Store::ItemCheckpoint checkpoint = store.checkpoint(key);
    ASSERT_TRUE(store.edit(key, "phone", bj::value(9), store.heads(key)).has_value());
    ASSERT_NE(store.to_text(), text);
    store.restore(std::move(checkpoint));
    EXPECT_EQ(store.to_text(), text);
    EXPECT_EQ(store.text_size(), text.size());
    EXPECT_EQ(store.revision_count(), 2u);
    // The old stamp itself returns, so anything that remembered it sees the store as unchanged.
    EXPECT_EQ(store.stamp(), stamp);
  }
  // The store goes on from where it was: the next edit names the old head.
  const std::string next = *store.edit("song:a", "phone", bj::value(3), {base});
  EXPECT_EQ(store.heads("song:a"), (std::set<std::string>{next}));
  EXPECT_TRUE(store.validate().has_value());
}

TEST(StoreHeads, OfLongHistoriesAndOfForks) {
  ScopedWallClock clock(at_millis(kNow));
  Store store = Store::create("shared");
  std::string head = *store.edit("song:a", "phone", bj::value(0), {});
  for (int i = 1; i < 20; ++i) {  // Longer than the few revisions looked at one by one.
    SCOPED_TRACE(i);
    const Item& item = store.revisions().at("song:a");
    // only_head and head_ids must agree at each length of the history; the chain is checked before
    // each edit, at lengths 1 to 19.
    EXPECT_EQ(only_head(item), std::optional<std::string_view>(head));
    EXPECT_EQ(head_ids(item), std::vector<std::string_view>{head});
    head = *store.edit("song:a", "phone", bj::value(i), {head});
  }
  Store other = store;
  const std::string mine = *store.edit("song:a", "phone", bj::value(100), {head});
  const std::string theirs = *other.edit("song:a", "laptop", bj::value(200), {head});
  ASSERT_EQ(*store.merge(other), 1u);
  const Item& forked = store.revisions().at("song:a");
  EXPECT_EQ(only_head(forked), std::nullopt);
  std::vector<std::string_view> both{mine, theirs};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(head_ids(forked), both);
}

TEST(StoreMerge, JoinWinners) {
  const Revision root = revision("song:a", "a:w100-0", {}, bj::value(0));
  struct Case {
    std::string name;
    Revision left, right;
    std::string winner;  // "left" or "right"
  };
  // Both siblings carry clock (200, 0), so the comparison falls to the ids; the expected winner is
  // worked out from the hashes in the table below.
  const Revision tie_a = revision("song:a", "a:w200-0", {root.hash()}, bj::value(1));
  const Revision tie_b = revision("song:a", "b:w200-0", {root.hash()}, bj::value(2));
  // The deletion at w300 outranks the edit at w250, and so the item stays deleted after the join.
  const Revision deleted = revision("song:a", "a:w300-0", {root.hash()}, std::nullopt);
  const Revision kept = revision("song:a", "b:w250-0", {root.hash()}, bj::value(3));
  // A stamp at w5 on top of a parent at w100 cannot rank below that parent: it is lifted to just
  // above it, from (100, 0) to (100, 1). The same happens to ahead, whose (100, 0) only equals the
  // parent's.
  const Revision behind = revision("song:a", "b:w5-0", {root.hash()}, bj::value(4));
  const Revision ahead = revision("song:a", "a:w100-0", {root.hash()}, bj::value(5));
  const Case cases[] = {
      {"equal clocks: greater id wins", tie_a, tie_b,
       tie_a.hash() > tie_b.hash() ? "left" : "right"},
      {"a deletion ranking highest", deleted, kept, "left"},
      // Both clocks are at or behind the parent's, so both rank (100, 1); the id decides.
      {"clock behind the parent", behind, ahead, behind.hash() > ahead.hash() ? "left" : "right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store = store_of({root, c.left});
    ASSERT_EQ(*store.merge(store_of({root, c.right})), 1u);
    ASSERT_EQ(*store.join_latest(), 1u);
    const Revision& win = c.winner == "left" ? c.left : c.right;
    const std::vector<const Revision*> heads = store.values("song:a");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0]->actor, std::string(kLatestMergePrefix) + win.hash());
    EXPECT_TRUE(same_value(heads[0]->value, win.value));
  }
  const RankTable ranks = *revision_ranks(store_of({root, behind}).revisions().at("song:a"));
  EXPECT_EQ(ranks.at(behind.hash()).clock, (EditClock{100, 1}));
}

TEST(StoreMerge, SeventyHeadsTakeTwoPasses) {
  const Revision root = revision("song:a", "a:w1-0", {}, bj::value(0));
  std::vector<Revision> revisions = {root};
  for (int i = 0; i < 70; ++i) {
    revisions.push_back(
        revision("song:a", "d" + std::to_string(i) + ":w2-0", {root.hash()}, bj::value(i)));
  }
  Store store = store_of(revisions);
  const std::set<std::string> heads = store.heads("song:a");
  ASSERT_EQ(heads.size(), 70u);
  // A revision takes at most 64 parents, so 70 heads cannot be joined at once: the first join
  // leaves 6 + 1 = 7 heads, the second joins those 7.
  EXPECT_EQ(*store.join_latest(), 2u);
  ASSERT_EQ(store.heads("song:a").size(), 1u);
  // The first join took the 64 smallest ids; the second joined it with the other six.
  const Revision& last = *store.values("song:a")[0];
  EXPECT_EQ(last.parents.size(), 7u);
  EXPECT_TRUE(last.parents.contains(*heads.rbegin()));
  EXPECT_FALSE(last.parents.contains(*heads.begin()));
}

TEST(StoreMerge, Refusals) {
  ScopedWallClock clock(at_millis(kNow));
  Store ours = Store::create("shared");
  ASSERT_TRUE(ours.edit("song:a", "dev", bj::value(1), {}).has_value());
  const std::string before = ours.to_text();

  Store foreign = Store::create("other");
  EXPECT_EQ(ours.merge(foreign).error(), "Bibliotheken horen niet bij elkaar");
  // An invalid other store answers its own validation text before the library check.
  EXPECT_EQ(ours.merge(store_of({}, "")).error(), kBadPackage);

  // Each store is within the limits by itself; together they hold 10,001 revisions, one too many.
  Store big = Store::create("shared");
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(big.edit("song:b" + std::to_string(i), "dev", bj::value(i), {}).has_value());
  }
  // Refused only once all of it was added: taken back, stamp and all.
  const StoreStamp stamp = ours.stamp();
  EXPECT_EQ(ours.merge(big).error(), kBadPackage);
  EXPECT_EQ(ours.to_text(), before);
  EXPECT_TRUE(ours.stamp() == stamp);

  EXPECT_TRUE(ours.validate().has_value());
}

// The merge takes a revision id it holds as the same revision without comparing fields: that
// rests on the other store's check, which refuses any revision whose fields its id does not
// name, before anything is added.
TEST(StoreMerge, ARevisionUnderAHeldIdWithOtherFieldsIsRefusedBeforeAnythingIsAdded) {
  ScopedWallClock clock(at_millis(kNow));
  Store ours = Store::create("shared");
  const std::string held = ours.edit("song:a", "dev", bj::value(1), {}).value();
  const std::string before = ours.to_text();
  bj::value theirs = ours.to_json();
  theirs.at("revisions").at("song:a").at(held).at("value") = 2;
  // song:b is sound and new, so it is something the merge could add. The unchanged text at the end
  // shows that the whole of the other store is checked first.
  bj::value& other_item = theirs.at("revisions").as_object()["song:b"];
  other_item = store_of({revision("song:b", "dev", {}, bj::value(3))})
                   .to_json()
                   .at("revisions")
                   .at("song:b");
  const Result<Store> read = Store::from_json(theirs);
  ASSERT_TRUE(read.has_value());

  EXPECT_EQ(error_of(ours.merge(*read)), kAltered);
  EXPECT_EQ(ours.to_text(), before);
}

TEST(StoreMerge, TakeBackRemovesWhatMergesAndJoinsAdded) {
  ScopedWallClock clock(at_millis(kNow));
  Store ours = Store::create("shared");
  ASSERT_TRUE(ours.edit("song:a", "dev-a", bj::value(1), {}).has_value());
  Store theirs = ours;
  ASSERT_TRUE(ours.edit("song:a", "dev-a", bj::value(2), ours.heads("song:a")).has_value());
  ASSERT_TRUE(theirs.edit("song:a", "dev-b", bj::value(3), theirs.heads("song:a")).has_value());
  ASSERT_TRUE(theirs.edit("song:new", "dev-b", bj::value(4), {}).has_value());
  const std::string before = ours.to_text();
  const std::size_t count = ours.revision_count();

  // One record is passed to both calls, so it gathers the two merged revisions and the join, three
  // in all, and a single take_back undoes them together.
  Store::Additions additions;
  ASSERT_EQ(ours.merge(theirs, &additions).value(), 2u);
  ASSERT_EQ(ours.join_latest(&additions).value(), 1u);
  ASSERT_EQ(ours.revision_count(), count + 3);
  const StoreStamp merged = ours.stamp();
  ours.take_back(additions);
  EXPECT_EQ(ours.to_text(), before);
  EXPECT_EQ(ours.revision_count(), count);
  EXPECT_FALSE(ours.stamp() == merged);
  // The item itself has to go and not only its revision, since validate() refuses an item with
  // nothing in it.
  EXPECT_FALSE(ours.revisions().contains("song:new"));
  // The store is whole again: the same merge adds the same.
  EXPECT_EQ(ours.merge(theirs).value(), 2u);
  EXPECT_EQ(ours.text_size(), ours.to_text().size());
  // The next edit's clock lies above the merged revisions' clocks.
  const Result<std::string> edited =
      ours.edit("song:new", "dev-a", bj::value(5), ours.heads("song:new"));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  const Revision& newest = ours.revisions().at("song:new").at(*edited);
  const Revision& merged_in = theirs.revisions().at("song:new").begin()->second;
  // With the clock held at kNow, the merged song:new has counter 2, behind the two edits of song:a
  // that came before it in that store. The new edit must get a higher one even though this store's
  // own edits had only reached 1.
  EXPECT_GT(*edit_clock(newest.actor), *edit_clock(merged_in.actor));
}

TEST(RevisionRanks, HistoryChecks) {
  const Revision root = revision("song:a", "a:w10-0", {}, bj::value(1));
  const Revision child = revision("song:a", "a:w20-0", {root.hash()}, bj::value(2));
  const Revision other = revision("song:a", "b:w30-0", {root.hash()}, bj::value(3));
  // Builds an item under true hashes without a store, so revision_ranks is met without the checks
  // that validate() makes.
  const auto item = [](const std::vector<Revision>& revisions) {
    Item result;
    for (const Revision& r : revisions) {
      result.emplace(r.hash(), r);
    }
    return result;
  };
  const auto latest = [](const Revision& origin, std::set<std::string> parents,
                         std::optional<bj::value> value) {
    return revision("song:a", std::string(kLatestMergePrefix) + origin.hash(), std::move(parents),
                    std::move(value));
  };

  struct Case {
    std::string name;
    Item revisions;
    std::string_view sentence;
  };
  // A ring cannot be made with true hashes, since each id would depend on the other; the keys x
  // and y are made up, which works because revision_ranks does not compare ids with hashes.
  Item cycle;
  cycle.emplace("x", revision("song:a", "a:w1-0", {"y"}, bj::value(1)));
  cycle.emplace("y", revision("song:a", "a:w1-0", {"x"}, bj::value(1)));
  Item full_parent;
  const std::string full = "a:w9-" + std::to_string(std::numeric_limits<std::uint64_t>::max());
  full_parent.emplace("p", revision("song:a", full, {}, bj::value(1)));
  // The child's own clock (9, 0) is not above its parent's, so it would need the parent's counter
  // plus one, and that counter is already at its largest.
  full_parent.emplace("q", revision("song:a", "a:w9-0", {"p"}, bj::value(1)));
  // A latest merge needs two parents or more, has to name the highest ranking of them and must
  // carry that one's value; a merge of identical versions needs at least two parents with equal
  // values.
  const Case cases[] = {
      {"missing parent", item({child}), "Onvolledige revisiehistorie"},
      {"cycle", cycle, "Revisiehistorie bevat een kring"},
      {"latest merge without parents", item({latest(root, {}, bj::value(1))}),
       "Automatische versie mist voorgangers"},
      {"latest merge with one parent",
       item({root, child, latest(child, {child.hash()}, bj::value(2))}), kNotLatest},
      {"latest merge naming the earlier head",
       item({root, child, other, latest(child, {child.hash(), other.hash()}, bj::value(2))}),
       kNotLatest},
      {"latest merge with another value",
       item({root, child, other, latest(other, {child.hash(), other.hash()}, bj::value(2))}),
       kNotLatest},
      {"identical merge of different values",
       item({root, child, other,
             revision("song:a", std::string(kIdenticalMerge), {child.hash(), other.hash()},
                      bj::value(2))}),
       "Ongeldige samenvoeging van gelijke versies"},
      {"identical merge with one parent",
       item({root, revision("song:a", std::string(kIdenticalMerge), {root.hash()}, bj::value(1))}),
       "Ongeldige samenvoeging van gelijke versies"},
      {"clock above a full counter", full_parent, "Wijzigingsklok is vol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<RankTable> ranks = revision_ranks(c.revisions);
    ASSERT_FALSE(ranks.has_value());
    EXPECT_EQ(ranks.error(), c.sentence);
  }

  // Well-formed automatic revisions rank as their latest parent.
  const Revision same = revision("song:a", "c:w30-0", {root.hash()}, bj::value(3));
  const Revision identical =
      revision("song:a", std::string(kIdenticalMerge), {other.hash(), same.hash()}, bj::value(3));
  const Revision joined = latest(other, {child.hash(), other.hash()}, bj::value(3));
  const RankTable ranks = *revision_ranks(item({root, child, other, same, identical, joined}));
  // A join gets the rank of the revision it names and not one above it, unlike an ordinary child,
  // so joining by itself moves no clock forward.
  EXPECT_EQ(ranks.at(joined.hash()), ranks.at(other.hash()));
  EXPECT_EQ(ranks.at(identical.hash()), std::max(ranks.at(other.hash()), ranks.at(same.hash())));

  // A stamp without a clock ranks (0, 0) alone and just above its parent otherwise.
  const Revision plain = revision("song:a", "imported", {}, bj::value(1));
  const Revision plain_child = revision("song:a", "imported", {root.hash()}, bj::value(1));
  EXPECT_EQ(revision_ranks(item({plain}))->at(plain.hash()).clock, (EditClock{0, 0}));
  EXPECT_EQ(revision_ranks(item({root, plain_child}))->at(plain_child.hash()).clock,
            (EditClock{10, 1}));
}

TEST(EditClock, ReadsTheTextAfterTheLastMarker) {
  struct Case {
    std::string stamp;
    std::optional<EditClock> clock;
  };
  // Both numbers are decimal 64-bit values with an optional plus sign; 18446744073709551615 is
  // read and one more is refused. The last ":w" counts even when an earlier one is well formed, so
  // dev:w12-3:wx has no clock and does not fall back to (12, 3). Anything left over after the
  // second number refuses the stamp.
  const Case cases[] = {
      {"dev:w12-3", EditClock{12, 3}},
      {"de:wv:w1-2:w12-3", EditClock{12, 3}},
      {"dev-x:w12-3", EditClock{12, 3}},
      {"dev:w+12-+3", EditClock{12, 3}},
      {"dev:w18446744073709551615-18446744073709551615",
       EditClock{18446744073709551615u, 18446744073709551615u}},
      {"dev", std::nullopt},
      {"dev:w12", std::nullopt},
      {"dev:w-3", std::nullopt},
      {"dev:w12-", std::nullopt},
      {"dev:w+-3", std::nullopt},
      {"dev:w12-3-4", std::nullopt},
      {"dev:w12-3a", std::nullopt},
      {"dev:w 12-3", std::nullopt},
      {"dev:w18446744073709551616-0", std::nullopt},
      {"dev:w1-18446744073709551616", std::nullopt},
      {"dev:w12-3:wx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(edit_clock(c.stamp), c.clock);
  }
}

}  // namespace
}  // namespace morvel_show_core::sync
