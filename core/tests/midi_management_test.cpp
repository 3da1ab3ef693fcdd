/*
 * Checks which links between MIDI presets may be saved, and how the bodies of an edit and a delete
 * request are read. For the links, a test fills a Library store with numbered presets and gives
 * validate_attachments that store with a candidate, usually preset 1, which need not be stored
 * itself. The expected sentence shows which rule refused the candidate and, where it has several
 * faults, which check came first. The request tests feed JSON text through parsed to from_json, in
 * object and array form.
 */
#include "core/src/midi_management.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::midi_management {
namespace {

namespace bj = boost::json;
using morvel_base::Result;
using testing_support::error_of;
using testing_support::parsed;

std::string id_of(int n) { return testing_support::numbered_uuid(n); }

std::string key_of(const std::string& id) { return "preset:" + id; }

// Keeps `attached` in the given order, duplicates included; the cases on order and on double links
// depend on that.
midi::Preset preset(int n, std::vector<int> attached = {}) {
  midi::Preset made;
  made.id = id_of(n);
  made.name = "Preset " + std::to_string(n);
  for (const int child : attached) {
    made.trigger.attached.push_back(id_of(child));
  }
  return made;
}

// A library store with the few operations the checks care about.
class Library {
 public:
  Library& put(const midi::Preset& value) { return put_json(value.id, value.to_json()); }

  // Takes the id apart from the value, so that a test can store something under a preset's key
  // that does not read as a preset.
  Library& put_json(const std::string& id, bj::value value) {
    // Passing the current heads makes a second put of the same id follow the first and replace it,
    // instead of leaving two heads.
    const Result<std::string> edited =
        store.edit(key_of(id), "dev", std::move(value), store.heads(key_of(id)));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so do not
    // fit a function that returns a reference.
    EXPECT_TRUE(edited.has_value()) << edited.error();
    return *this;
  }

  Library& remove(int n) {
    // An absent value deletes the preset. This is not the same as never having stored it:
    // validate_attachments has a separate sentence for a deleted attachment.
    const Result<std::string> edited =
        store.edit(key_of(id_of(n)), "dev", std::nullopt, store.heads(key_of(id_of(n))));
    EXPECT_TRUE(edited.has_value()) << edited.error();
    return *this;
  }

  // Two devices edit the stored preset `n` apart; the merged store holds both heads.
  Library& conflict(int n) {
    // The copy must be taken before either edit. Both edits then build on the same heads; a copy
    // made after the phone's edit would let the laptop's follow it, and no conflict would arise.
    sync::Store other = store;
    const std::string key = key_of(id_of(n));
    midi::Preset changed = preset(n);
    changed.name = "Elders";
    EXPECT_TRUE(other.edit(key, "laptop", changed.to_json(), other.heads(key)).has_value());
    EXPECT_TRUE(store.edit(key, "phone", preset(n).to_json(), store.heads(key)).has_value());
    // The laptop's edit is the one thing the copy has that this store lacks.
    EXPECT_EQ(*store.merge(other), 1u);
    EXPECT_EQ(store.values(key).size(), 2u);
    return *this;
  }

  sync::Store store = sync::Store::create("lib");
};

midi::Preset paired_to(int n, std::string partner) {
  midi::Preset made = preset(n);
  // The text goes in unchecked, so tests can also pass a partner that is no UUID or is written in
  // another form.
  made.source_fields[std::string(preset_navigation::kPairedPresetField)] = std::move(partner);
  return made;
}

// A chain of `length` stored presets below the candidate 1: 1 → 2 → ... → length + 1.
Library chain(int length) {
  Library library;
  for (int n = 2; n <= length + 1; ++n) {
    // The last preset attaches nothing, so the chain ends without a missing link. For example,
    // chain(2) stores 2 → 3 and a bare 3; the link from 1 to 2 must come from the candidate.
    library.put(n <= length ? preset(n, {n + 1}) : preset(n));
  }
  return library;
}

// The candidate 1 attaches `count` stored presets, each attaching one further preset.
std::pair<Library, midi::Preset> fan(int count) {
  Library library;
  midi::Preset root = preset(1);
  for (int i = 0; i < count; ++i) {
    // The two number ranges stay apart for any count below 1000, so no preset is shared. The
    // visits come to 1 + 2 × count, which is always odd: a fan can give 255 or 257 but not 256,
    // which chain(255) covers.
    const int child = 1000 + i;
    const int grandchild = 2000 + i;
    library.put(preset(child, {grandchild})).put(preset(grandchild));
    root.trigger.attached.push_back(id_of(child));
  }
  return {std::move(library), std::move(root)};
}

TEST(ValidateAttachments, AcceptsSoundLinks) {
  Library diamond;
  diamond.put(preset(2, {4})).put(preset(3, {4})).put(preset(4));
  Library partner;
  partner.put(preset(2));
  Library dangling_partner_link;  // The partner's own links are not followed.
  dangling_partner_link.put(paired_to(2, id_of(99)));
  const Library empty;
  const Library long_chain = chain(255);
  auto [wide, wide_root] = fan(127);  // 1 + 127 + 127 = 255 visits.

  struct Case {
    std::string_view name;
    // A reference, since several cases share one library; the libraries are locals declared above
    // the table and outlive it.
    const Library& library;
    midi::Preset candidate;
  };
  // In the diamond, 1 attaches 2 and 3, which both attach 4. Reaching 4 along two branches is
  // allowed and is not taken for a cycle.
  const Case cases[] = {
      {"new preset without links", empty, preset(1)},
      {"paired value empty means no partner", empty, paired_to(1, "")},
      {"diamond visits the shared preset twice", diamond, preset(1, {2, 3})},
      {"live partner", partner, paired_to(1, id_of(2))},
      {"partner with its own broken link", dangling_partner_link, paired_to(1, id_of(2))},
      {"255 presets below the root: 256 visits", long_chain, preset(1, {2})},
      {"255 visits spread wide", wide, wide_root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_attachments(c.library.store, c.candidate)), "");
  }
}

TEST(ValidateAttachments, RefusesBadLinksWithTheirSentence) {
  Library back_link;  // Stored 2 attaches 1, the preset being saved.
  back_link.put(preset(2, {1}));
  Library deleted;
  deleted.put(preset(2)).remove(2);
  Library conflicted;
  conflicted.put(preset(2)).conflict(2);
  Library unreadable;
  // Without an "id" the stored value does not read as a preset, which has its own sentence, apart
  // from missing and deleted.
  unreadable.put_json(id_of(2), bj::object{{"name", "zonder id"}});
  Library partner_deleted;
  partner_deleted.put(preset(2)).remove(2);
  Library partner_conflicted;
  partner_conflicted.put(preset(2)).conflict(2);
  Library deep_duplicate;  // The duplicate sits in a stored list, behind a live child.
  // Preset 3 is stored, so the repeated link is the only thing wrong.
  deep_duplicate.put(preset(2, {3, 3})).put(preset(3));
  const std::string hyphenated = id_of(2);
  Library partner_as_written;
  partner_as_written.put(preset(2));
  const Library empty;
  const Library too_long_chain = chain(256);
  auto [wide, wide_root] = fan(128);  // 1 + 128 + 128 = 257 visits.

  struct Case {
    std::string_view name;
    const Library& library;
    midi::Preset candidate;
    std::string_view sentence;
  };
  // Children are checked in list order, and what lies below one comes before its next sibling:
  // with 2 attaching 1, the list {2, 9} meets the cycle before the missing 9, while {9, 2} stops
  // at 9. Duplicates come earlier still, as {5, 6, 5} is refused for the repeat although 5 is not
  // stored. The wide fan is only three presets deep, so its 257 visits refuse it. The braced
  // partner counts as a UUID but is not found under that spelling.
  const Case cases[] = {
      {"attaches itself", empty, preset(1, {1}), kCyclicOrDeep},
      {"cycle through a stored preset", back_link, preset(1, {2}), kCyclicOrDeep},
      {"chain of 256 below the root", too_long_chain, preset(1, {2}), kCyclicOrDeep},
      {"257 visits without a long path", wide, wide_root, kCyclicOrDeep},
      {"attached missing", empty, preset(1, {2}), kMissingAttached},
      {"attached in conflict", conflicted, preset(1, {2}), kMissingAttached},
      {"attached deleted", deleted, preset(1, {2}), kDeletedAttached},
      {"attached not a preset", unreadable, preset(1, {2}), kInvalidAttached},
      {"first and third the same, before any lookup", empty, preset(1, {5, 6, 5}), kAttachedTwice},
      {"duplicate in a stored list", deep_duplicate, preset(1, {2}), kAttachedTwice},
      {"missing child before a cyclic one", back_link, preset(1, {9, 2}), kMissingAttached},
      {"cyclic child before a missing one", back_link, preset(1, {2, 9}), kCyclicOrDeep},
      {"paired not a UUID", empty, paired_to(1, "partner"), midi::kInvalidPaired},
      {"paired to itself", empty, paired_to(1, id_of(1)), midi::kInvalidPaired},
      {"partner missing", empty, paired_to(1, id_of(2)), kMissingPartner},
      {"partner deleted", partner_deleted, paired_to(1, id_of(2)), kMissingPartner},
      {"partner in conflict", partner_conflicted, paired_to(1, id_of(2)), kMissingPartner},
      {"partner braced is looked up as written", partner_as_written,
       paired_to(1, "{" + hyphenated + "}"), kMissingPartner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_attachments(c.library.store, c.candidate)), c.sentence);
  }
}

TEST(ValidateAttachments, PairedChecksComeBeforeAttachments) {
  midi::Preset candidate = paired_to(1, id_of(2));
  // A second fault, the self-link, would give kCyclicOrDeep if the attachments were checked first.
  candidate.trigger.attached = {id_of(1)};
  EXPECT_EQ(error_of(validate_attachments(Library().store, candidate)), kMissingPartner);
}

TEST(ValidateAttachments, UnchangedListSkipsTheWalkButNotThePartner) {
  Library library;
  library.put(preset(2)).put(preset(3)).put(paired_to(1, id_of(3)));
  midi::Preset stored = paired_to(1, id_of(3));
  stored.trigger.attached = {id_of(2)};
  // Replaces the stored preset 1 with one that attaches 2. The store itself checks no links, so
  // preset 2 can be deleted afterwards while 1 still names it.
  library.put(stored);
  library.remove(2);

  midi::Preset renamed = stored;
  renamed.name = "Nieuwe naam";
  // The list {2} equals the stored one, so the deleted preset 2 does not stand in the way of a new
  // name.
  EXPECT_EQ(error_of(validate_attachments(library.store, renamed)), "");

  midi::Preset extended = stored;
  // The list becomes {2, 3}, which differs from the stored one. It is then walked in full, and the
  // old link to 2 is refused although the added 3 is fine.
  extended.trigger.attached.push_back(id_of(3));
  EXPECT_EQ(error_of(validate_attachments(library.store, extended)), kDeletedAttached);

  library.remove(3);
  EXPECT_EQ(error_of(validate_attachments(library.store, renamed)), kMissingPartner);
}

TEST(ValidateAttachments, WalksTheCandidateNotItsStoredVersion) {
  Library library;
  library.put(preset(1, {1}));  // A stored self-link, being mended by this save.
  // The candidate's empty list differs from the stored {1}, so the unchanged-list rule does not
  // apply; following the stored list would run into the self-link.
  EXPECT_EQ(error_of(validate_attachments(library.store, preset(1))), "");
}

constexpr std::string_view kDestination =
    R"({"id":"00000000-0000-4000-8000-000000000009","name":"Rack","transport":"rtp_midi"})";

// An Edit body with every key; `destination` and `extra` are spliced in as JSON text.
std::string edit_body(std::string_view channel, std::string_view destination = "",
                      std::string_view extra = "") {
  // The heads stand as r2, r1 and the keys in a different order from the array form, so reading
  // cannot depend on either order.
  std::string body = R"({"heads":["r2","r1"],"enabled":true,"numbering":"1..128",)";
  body += R"("name":" K ","id":"d","channel":)";
  // Taken as text and not as a number, so that a test can write `1.0`, `1e0` or a quoted "1".
  body += channel;
  // An empty argument leaves the key out, while the text `null` writes it with a null value; both
  // must read as no destination.
  if (!destination.empty()) {
    body += R"(,"destination":)";
    body += destination;
  }
  // `extra` has to bring its own leading comma.
  body += extra;
  body += "}";
  return body;
}

TEST(ReadEdit, AcceptsBothForms) {
  const std::string destination(kDestination);
  struct Case {
    std::string_view name;
    std::string json;
    std::uint8_t channel;
    bool has_destination;
  };
  // 0 and 255 are the ends of what std::uint8_t holds, and reading accepts both. The array always
  // has seven places, so having no destination is written there as null.
  const Case cases[] = {
      {"object without destination", edit_body("0"), 0, false},
      {"destination null", edit_body("255", "null"), 255, false},
      {"destination object", edit_body("3", destination), 3, true},
      {"array", R"(["d"," K ",3,"1..128",true,)" + destination + R"(,["r1","r2"]])", 3, true},
      {"array with null destination", R"(["d"," K ",3,"1..128",true,null,["r1","r2"]])", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Edit> edit = Edit::from_json(parsed(c.json));
    ASSERT_TRUE(edit.has_value()) << edit.error();
    EXPECT_EQ(edit->id, "d");
    EXPECT_EQ(edit->name, " K ");  // Trimming is the action's business.
    EXPECT_EQ(edit->channel, c.channel);
    EXPECT_EQ(edit->numbering, "1..128");
    EXPECT_TRUE(edit->enabled);
    EXPECT_EQ(edit->destination.has_value(), c.has_destination);
    if (c.has_destination) {
      EXPECT_EQ(edit->destination->name, "Rack");
    }
    EXPECT_EQ(edit->heads, (std::set<std::string>{"r1", "r2"}));
  }
}

TEST(ReadEdit, RefusesEverythingElse) {
  // The channel must be a whole number written as one: 1.0 and 1e0 are refused although they equal
  // 1, and 300 and -1 fall outside the type. A destination that is present has to read in full, so
  // {} is not the same as leaving it out.
  const std::string cases[] = {
      R"({"id":"d","name":"K","channel":1,"numbering":"0..127","heads":[]})",  // no "enabled"
      edit_body("300"),
      edit_body("-1"),
      edit_body("1.0"),
      edit_body("1e0"),
      edit_body("\"1\""),
      edit_body("1", "", R"(,"port":"A")"),
      edit_body("1", "{}"),
      edit_body("1", "", R"(,"heads2":[])"),
      R"({"id":"d","name":"K","channel":1,"numbering":"0..127","enabled":1,"heads":[]})",
      R"({"id":"d","name":"K","channel":1,"numbering":"0..127","enabled":true,"heads":[7]})",
      R"({"id":"d","name":"K","channel":1,"numbering":"0..127","enabled":true,"heads":null})",
      R"({"id":null,"name":"K","channel":1,"numbering":"0..127","enabled":true,"heads":[]})",
      R"(["d","K",1,"0..127",true,["r1"]])",            // six elements
      R"(["d","K",1,"0..127",true,null,["r1"],null])",  // eight elements
      R"("d")",
      R"(null)",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Edit::from_json(parsed(json)).has_value());
  }
}

TEST(ReadDelete, AcceptsBothFormsAndNothingElse) {
  // An empty list of heads is accepted here; reading settles only the shape of the request.
  for (const std::string_view json : {R"({"heads":[],"id":"x"})", R"(["x",[]])"}) {
    SCOPED_TRACE(json);
    const Result<Delete> request = Delete::from_json(parsed(json));
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(*request, (Delete{"x", {}}));
  }
  // "heads" may be empty but not absent, and a single element that is no text refuses the request.
  const std::string_view refused[] = {
      R"(["x"])",
      R"(["x",[],[]])",
      R"({"id":"x"})",
      R"({"heads":[]})",
      R"({"id":"x","heads":[],"force":true})",
      R"({"id":1,"heads":[]})",
      R"({"id":"x","heads":["a",2]})",
      R"(true)",
  };
  for (const std::string_view json : refused) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Delete::from_json(parsed(json)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::midi_management
