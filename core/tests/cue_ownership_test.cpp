/*
 * Tests a device role that passes along a chain: a root device id, then a list of hand-overs whose
 * last receiver holds the role. The `chain` helper builds well-linked chains, and each test bends
 * a field or two before calling `transfer`, `validate` or `merge` and comparing the result or the
 * exact Dutch sentence. The JSON tests cover the other half of the contract: readers judge only
 * shape and types, so a text can be read without error and still be refused by `validate`. A
 * `Binding` adds a group to such a chain and checks the group first.
 */
#include "core/src/cue_ownership.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::cue_ownership {
namespace {

namespace bj = boost::json;
using testing_support::error_of;
using testing_support::parsed;

// These are compared word for word. Because the sentences differ, a table row can also show which
// check runs first when an input breaks two rules at once.
constexpr std::string_view kNotHolder = "Alleen het huidige MIDI-apparaat kan de rol overdragen";
constexpr std::string_view kBadTransfer = "Ongeldige MIDI-overdracht";
constexpr std::string_view kBadChain = "MIDI-eigenaarschap ongeldig of overdrachtshistorie vol";
constexpr std::string_view kBadGroup = "MIDI-bandbinding ongeldig";

// The three ids contain hex letters, so changing their case gives a different text for the same
// UUID. kGroup is 32 hex digits in mixed case, without hyphens.
const std::string kA = "6f1c2a4e-0b7d-4c55-9a63-1a2b3c4d5e6f";
const std::string kB = "9d2e7f10-3c4b-4a59-8e21-0f1e2d3c4b5a";
const std::string kC = "c56a4180-65aa-42ec-a945-5fd21dec0538";
const std::string kGroup = "0123456789abcdef0123456789ABCDEF";

// A UUID text numbered `n`, for transfer ids; `tag` tells apart ids of diverging chains.
std::string id_number(int n, char tag = '0') {
  // 24 fixed characters, the tag and 11 padded digits make 36, plus the terminating null.
  // `id_number(2, '9')` gives 00000000-0000-4000-8000-900000000002. The tag must be a hex digit,
  // or the text is no longer a UUID.
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%c%011d", tag, n);
  return text;
}

// A valid chain from `root` with `count` hand-overs, alternating between kB and kA.
Ownership chain(int count, std::string root = kA, char tag = '0') {
  // The root is taken as it is, so a caller can pass "basis" to get a chain that is linked
  // correctly but has an invalid root.
  Ownership built{root, {}, false};
  std::string holder = root;
  for (int i = 0; i < count; ++i) {
    // The receiver must differ from the holder, since a hand-over to oneself is invalid. From kA,
    // three steps run kA to kB, kB to kA, kA to kB; from kC the first step goes to kB.
    const std::string next = holder == kB ? kA : kB;
    built.transfers.push_back({id_number(i, tag), holder, next});
    holder = next;
  }
  return built;
}

TEST(CueOwner, IsTheLastReceiverOrTheRoot) {
  EXPECT_EQ(chain(0).owner(), kA);
  EXPECT_EQ(chain(1).owner(), kB);
  EXPECT_EQ(chain(2).owner(), kA);
  // The conflict flag does not change who `owner` reports; it only stops that device from handing
  // over, as the refusal table below shows.
  Ownership in_conflict = chain(1);
  in_conflict.conflict = true;
  EXPECT_EQ(in_conflict.owner(), kB);
}

TEST(CueTransfer, AppendsAHandOverFromTheHolder) {
  const Ownership start = chain(0);
  const morvel_base::Result<Ownership> handed = start.transfer(kA, kB);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(handed->root, kA);
  ASSERT_EQ(handed->transfers.size(), 1u);
  EXPECT_EQ(handed->transfers[0].from, kA);
  EXPECT_EQ(handed->transfers[0].to, kB);
  EXPECT_FALSE(handed->conflict);
  // A new hand-over gets a generated id: 36 characters, lower case, with the version digit 4 at
  // index 14, right after the second hyphen.
  const std::string& id = handed->transfers[0].id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // `transfer` returns a new chain and leaves the one it was called on as it was, so a caller must
  // keep the result.
  EXPECT_EQ(start, chain(0));

  // The second hand-over starts from the returned chain, where kB is now the holder. Its id must
  // be new, because a chain that repeats an id fails `validate`.
  const morvel_base::Result<Ownership> back = handed->transfer(kB, kA);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->owner(), kA);
  EXPECT_NE(back->transfers[1].id, id);
}

TEST(CueTransfer, RefusesWithTheRightSentence) {
  Ownership in_conflict = chain(1);
  in_conflict.conflict = true;
  // The same UUID as kB in capitals. It is refused as the holder, so ids are compared as text and
  // not as parsed UUIDs.
  std::string upper_b = kB;
  for (char& c : upper_b) {
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF, and plain char may be signed.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string_view name;
    Ownership chain;
    std::string from;
    std::string to;
    std::string_view sentence;
  };
  // The holder check comes first, and a chain in conflict fails it even for its owner. After 128
  // hand-overs from kA the holder is kA again, so the 129th is asked by the right device and fails
  // on length alone. In the broken chain kC is the last receiver and passes the holder check, but
  // the only hand-over starts at kB instead of the root kA, which gives the transfer sentence.
  const Case cases[] = {
      {"asked by a device that is not the holder", chain(1), kA, kC, kNotHolder},
      {"holder in another letter case", chain(1), upper_b, kC, kNotHolder},
      {"chain in conflict, asked by the holder", in_conflict, kB, kC, kNotHolder},
      {"to the holder itself", chain(1), kB, kB, kBadTransfer},
      {"to a text that is no UUID", chain(1), kB, "toestel-c", kBadTransfer},
      {"a 129th hand-over", chain(128), kA, kB, kBadChain},
      {"a broken chain", Ownership{kA, {{id_number(0), kB, kC}}, false}, kC, kA, kBadTransfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Ownership> handed = c.chain.transfer(c.from, c.to);
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error(), c.sentence);
  }
}

TEST(CueChainValidate, WalksTheChainFromTheRoot) {
  Ownership repeated_id = chain(3);
  // Only the id is copied, so the hand-overs still link up and the repeat is the one thing wrong.
  repeated_id.transfers[2].id = repeated_id.transfers[0].id;
  // One UUID in two letter cases counts as two ids: uniqueness is judged on the text.
  Ownership case_differing_ids = chain(2);
  case_differing_ids.transfers[0].id = "ABCDEF00-0000-4000-8000-000000000000";
  case_differing_ids.transfers[1].id = "abcdef00-0000-4000-8000-000000000000";
  Ownership in_conflict = chain(2);
  in_conflict.conflict = true;
  Ownership bad_id = chain(2);
  bad_id.transfers[1].id = "overdracht-2";
  Ownership wrong_from = chain(2);
  // The first hand-over made kB the holder, so a second one that starts at kC breaks the link.
  wrong_from.transfers[1].from = kC;
  Ownership to_holder = chain(1);
  to_holder.transfers[0].to = kA;
  Ownership bad_to = chain(1);
  bad_to.transfers[0].to = "toestel-b";
  // Breaks two rules: the root is no UUID, and the hand-over goes back to the holder "basis". The
  // expected sentence is the one for the root, so the root is judged before the hand-overs.
  Ownership bad_root_and_transfer = chain(1, "basis");
  bad_root_and_transfer.transfers[0].to = "basis";
  struct Case {
    std::string_view name;
    Ownership chain;
    std::string_view sentence;  // Empty: valid.
  };
  // The limit is 128 hand-overs. Length and root problems give the chain sentence, problems inside
  // a hand-over give the transfer sentence. A conflict does not make a chain invalid, and the root
  // may be written in braces or as a URN.
  const Case cases[] = {
      {"no transfers", chain(0), ""},
      {"128 transfers", chain(128), ""},
      {"ids that differ only in letter case", case_differing_ids, ""},
      {"in conflict", in_conflict, ""},
      {"braced root", chain(2, "{" + kA + "}"), ""},
      {"URN root", chain(2, "urn:uuid:" + kA), ""},
      {"129 transfers", chain(129), kBadChain},
      {"root no UUID", chain(0, "basis"), kBadChain},
      {"root no UUID before a bad transfer", bad_root_and_transfer, kBadChain},
      {"repeated id", repeated_id, kBadTransfer},
      {"id no UUID", bad_id, kBadTransfer},
      {"from not the holder", wrong_from, kBadTransfer},
      {"to the holder", to_holder, kBadTransfer},
      {"to no UUID", bad_to, kBadTransfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.chain.validate()), c.sentence);
  }
}

TEST(CueChainValidate, NeverRewritesTheRoot) {
  // The root must keep its spelling: `transfer` compares the holder as text, so a root normalised
  // to bare lower case would no longer match a device that names itself in the URN form. The first
  // `from` repeats that spelling too.
  const Ownership urn = chain(0, "URN:UUID:" + kA);
  ASSERT_TRUE(urn.validate().has_value());
  const morvel_base::Result<Ownership> handed = urn.transfer("URN:UUID:" + kA, kB);
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_EQ(handed->root, "URN:UUID:" + kA);
  EXPECT_EQ(handed->transfers[0].from, "URN:UUID:" + kA);
}

TEST(CueChainMerge, TakesTheLongerOfAgreeingChainsAndKeepsConflicts) {
  Ownership diverged = chain(3);
  // Only the last id differs; sender and receiver are the same. That is enough for two chains to
  // disagree, so hand-overs are compared with their ids.
  diverged.transfers[2].id = id_number(2, '9');
  Ownership in_conflict = chain(3);
  in_conflict.conflict = true;
  Ownership conflicted_prefix = chain(1);
  conflicted_prefix.conflict = true;
  const Ownership other_root = chain(2, kC);
  struct Case {
    std::string_view name;
    Ownership first;
    Ownership second;
    Ownership expected;
  };
  // If one chain is the start of the other, the longer wins. Otherwise the first chain's root and
  // hand-overs stay and the conflict flag is set, even if the second is longer, so merging two
  // diverged chains gives different results in each direction. A conflict on either side stays: a
  // conflicted chain of one hand-over merged with its extension of four keeps its single
  // hand-over.
  const Case cases[] = {
      {"with its extension", chain(2), chain(4), chain(4)},
      {"extension first", chain(4), chain(2), chain(4)},
      {"with itself", chain(3), chain(3), chain(3)},
      {"empty with an extension", chain(0), chain(1), chain(1)},
      {"same length, last transfer differs", chain(3), diverged,
       Ownership{kA, chain(3).transfers, true}},
      {"the other way round keeps the first", diverged, chain(3),
       Ownership{kA, diverged.transfers, true}},
      {"different roots", chain(2), other_root, Ownership{kA, chain(2).transfers, true}},
      {"identical but the second in conflict", chain(3), in_conflict,
       Ownership{kA, chain(3).transfers, true}},
      {"identical but the first in conflict", in_conflict, chain(3), in_conflict},
      {"a conflict survives an extension", conflicted_prefix, chain(4),
       Ownership{kA, chain(1).transfers, true}},
      {"a longer chain that diverged from the start", chain(2, kA, '0'), chain(4, kA, '7'),
       Ownership{kA, chain(2).transfers, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards against `merge` changing the chain it is called on; the merged chain is only in the
    // return value.
    const Ownership first_before = c.first;
    EXPECT_EQ(c.first.merge(c.second), c.expected);
    EXPECT_EQ(c.first, first_before);
  }
}

TEST(CueBindingValidate, ChecksTheGroupThenTheChain) {
  struct Case {
    std::string_view name;
    Binding binding;
    std::string_view sentence;
  };
  // A group is exactly 32 hex digits in either letter case. It is checked before the chain, so an
  // empty group with a broken chain gives the group sentence. With a good group, the chain's own
  // sentence comes through unchanged.
  const Case cases[] = {
      {"mixed-case group", {kGroup, chain(2)}, ""},
      {"upper-case group", {"0123456789ABCDEF0123456789ABCDEF", chain(0)}, ""},
      {"31 characters", {kGroup.substr(1), chain(0)}, kBadGroup},
      {"33 characters", {kGroup + "0", chain(0)}, kBadGroup},
      {"a non-hex letter", {"g123456789abcdef0123456789abcdef", chain(0)}, kBadGroup},
      {"a bad group before a broken chain", {"", chain(0, "basis")}, kBadGroup},
      {"a valid group with a broken chain", {kGroup, chain(0, "basis")}, kBadChain},
      {"a valid group with a bad transfer",
       {kGroup, Ownership{kA, {{id_number(0), kA, kA}}, false}},
       kBadTransfer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.binding.validate()), c.sentence);
  }
}

TEST(CueOwnershipJson, WritesConflictOnlyWhenSet) {
  const Ownership plain = chain(1);
  const std::string plain_text = morvel_base::json::record_text(plain.to_json());
  // The whole text is compared, which fixes the key order and shows that a conflict of false
  // leaves no key behind. The reader must therefore take a missing key as false.
  EXPECT_EQ(plain_text, R"({"root":")" + kA + R"(","transfers":[{"id":")" + id_number(0) +
                            R"(","from":")" + kA + R"(","to":")" + kB + R"("}]})");
  const morvel_base::Result<Ownership> read = Ownership::from_json(parsed(plain_text));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, plain);
  EXPECT_EQ(morvel_base::json::record_text(read->to_json()), plain_text);

  // An empty list of hand-overs is still written as [], since the reader refuses a chain without
  // that key.
  Ownership in_conflict = chain(0);
  in_conflict.conflict = true;
  EXPECT_EQ(morvel_base::json::record_text(in_conflict.to_json()),
            R"({"root":")" + kA + R"(","transfers":[],"conflict":true})");

  const Binding binding{kGroup, plain};
  const std::string binding_text = morvel_base::json::record_text(binding.to_json());
  EXPECT_EQ(binding_text, R"({"group":")" + kGroup + R"(","ownership":)" + plain_text + "}");
  const morvel_base::Result<Binding> read_binding = Binding::from_json(parsed(binding_text));
  ASSERT_TRUE(read_binding.has_value()) << read_binding.error();
  EXPECT_EQ(*read_binding, binding);
}

TEST(CueOwnershipJson, TransferReaderAcceptsItsFormsOnly) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool accepted;
  };
  // Object keys may come in any order but must match in letter case, and unknown keys are refused.
  // The array form is positional (id, from, to) and needs exactly three texts. Values such as "f"
  // are no UUIDs, yet they are read: content is left to `validate`.
  const Case cases[] = {
      {"object", R"({"id":"t1","from":"f","to":"t"})", true},
      {"keys reordered", R"({"to":"t","id":"t1","from":"f"})", true},
      {"array of three", R"(["t1","f","t"])", true},
      {"no to", R"({"id":"t1","from":"f"})", false},
      {"to null", R"({"id":"t1","from":"f","to":null})", false},
      {"id a number", R"({"id":1,"from":"f","to":"t"})", false},
      {"extra key", R"({"id":"t1","from":"f","to":"t","at":1})", false},
      {"From in another case", R"({"id":"t1","From":"f","to":"t"})", false},
      {"array of two", R"(["t1","f"])", false},
      {"array of four", R"(["t1","f","t","x"])", false},
      {"a string", R"("t1")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Transfer> read = Transfer::from_json(parsed(c.text));
    // A mismatch can go either way, so the error is asked for only when there is no value.
    ASSERT_EQ(read.has_value(), c.accepted) << (read.has_value() ? "" : read.error());
    if (c.accepted) {
      // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
      // commas inside the braces.
      EXPECT_EQ(*read, (Transfer{"t1", "f", "t"}));
    }
  }
}

TEST(CueOwnershipJson, OwnershipReaderAcceptsItsFormsOnly) {
  const std::string root = "\"" + kA + "\"";
  // The sender "f" is not the root, so the accepted rows hold a chain that `validate` would
  // refuse. The reader does not look at links.
  const std::string step = R"({"id":"t1","from":"f","to":"t"})";
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
    bool conflict;
  };
  // Only `conflict` may be left out, as a missing key or as an array of two. When present it must
  // be a real boolean: "false", 0 and null are refused instead of being read as false.
  const Case cases[] = {
      {"no conflict key", R"({"root":)" + root + R"(,"transfers":[)" + step + "]}", true, false},
      {"conflict false",
       R"({"root":)" + root + R"(,"transfers":[)" + step + R"(],"conflict":false})", true, false},
      {"conflict true, keys reordered",
       R"({"conflict":true,"transfers":[)" + step + R"(],"root":)" + root + "}", true, true},
      {"array of two", "[" + root + ",[" + step + "]]", true, false},
      {"array of three", "[" + root + ",[" + step + "],true]", true, true},
      {"transfer as an array", "[" + root + R"(,[["t1","f","t"]]])", true, false},
      {"conflict as a string",
       R"({"root":)" + root + R"(,"transfers":[)" + step + R"(],"conflict":"false"})", false,
       false},
      {"conflict as a number",
       R"({"root":)" + root + R"(,"transfers":[)" + step + R"(],"conflict":0})", false, false},
      {"conflict null", R"({"root":)" + root + R"(,"transfers":[)" + step + R"(],"conflict":null})",
       false, false},
      {"no transfers", R"({"root":)" + root + "}", false, false},
      {"transfers null", R"({"root":)" + root + R"(,"transfers":null})", false, false},
      {"root a number", R"({"root":5,"transfers":[]})", false, false},
      {"extra key owner", R"({"root":)" + root + R"(,"transfers":[],"owner":)" + root + "}", false,
       false},
      {"a transfer without to", R"({"root":)" + root + R"(,"transfers":[{"id":"t1","from":"f"}]})",
       false, false},
      {"a transfer with an extra key",
       R"({"root":)" + root + R"(,"transfers":[{"id":"t1","from":"f","to":"t","at":1}]})", false,
       false},
      {"a transfer of two values", "[" + root + R"(,[["t1","f"]]])", false, false},
      {"array of one", "[" + root + "]", false, false},
      {"array of four", "[" + root + ",[],false,1]", false, false},
      {"a string", root, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Ownership> read = Ownership::from_json(parsed(c.text));
    ASSERT_EQ(read.has_value(), c.accepted) << (read.has_value() ? "" : read.error());
    if (c.accepted) {
      EXPECT_EQ(*read, (Ownership{kA, {{"t1", "f", "t"}}, c.conflict}));
    }
  }
}

TEST(CueOwnershipJson, BindingReaderAcceptsItsFormsOnly) {
  const std::string group = "\"" + kGroup + "\"";
  const std::string chain_text = R"({"root":"r","transfers":[]})";
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  // Neither the group "x" nor the root "r" would pass `validate`, but both are read. Shape errors
  // in the nested chain, such as missing transfers, do refuse the whole binding.
  const Case cases[] = {
      {"object", R"({"group":)" + group + R"(,"ownership":)" + chain_text + "}", true},
      {"array of two", "[" + group + "," + chain_text + "]", true},
      {"group not checked by the reader", R"({"group":"x","ownership":)" + chain_text + "}", true},
      {"no ownership", R"({"group":)" + group + "}", false},
      {"ownership null", R"({"group":)" + group + R"(,"ownership":null})", false},
      {"group a number", R"({"group":5,"ownership":)" + chain_text + "}", false},
      {"extra key", R"({"group":)" + group + R"(,"ownership":)" + chain_text + R"(,"band":1})",
       false},
      {"a bad chain inside", R"({"group":)" + group + R"(,"ownership":{"root":"r"}})", false},
      {"array of one", "[" + group + "]", false},
      {"array of three", "[" + group + "," + chain_text + ",1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Binding> read = Binding::from_json(parsed(c.text));
    EXPECT_EQ(read.has_value(), c.accepted) << (read.has_value() ? "" : read.error());
  }
}

}  // namespace
}  // namespace morvel_show_core::cue_ownership
