/*
 * Fixes the exact text that revision_digest hashes: compact JSON mapping each item key to its
 * sorted list of heads, in key order, as lower-case SHA-256 hex. Devices can compare states by
 * this digest only if they all produce the same bytes, so the tests cover ordering, escaping and
 * what must not count. Most stores are spelled out as JSON through revision() and store_of(),
 * which lets a test choose revision ids; the last test uses real edits instead.
 */
#include "core/src/following.h"

#include <string>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/sha256.h"

namespace morvel_show_core::following {
namespace {

namespace bj = boost::json;
using sync::Store;

// A store as a peer might send it, read but not validated, so that ids and contents can be
// chosen freely. `revisions` is the text of the "revisions" object.
Store store_of(std::string_view revisions) {
  const std::string text =
      R"({"format":"morvel-sync-1","library":"shared","revisions":)" + std::string(revisions) + "}";
  const morvel_base::Result<bj::value> json = morvel_base::json::parse(text, 1 << 20);
  EXPECT_TRUE(json.has_value()) << json.error();
  // A function that returns a value cannot use ASSERT, so a failure is recorded and the code goes
  // on with a null value here and an empty store below, without ever dereferencing a failed
  // result.
  const morvel_base::Result<Store> store = Store::from_json(json.has_value() ? *json : bj::value());
  EXPECT_TRUE(store.has_value()) << store.error();
  return store.has_value() ? *store : Store::create("shared");
}

// Only the key is quoted here. Parents and value are pasted in as raw JSON, so a parent is passed
// as "h0" with its quotes, no parents as an empty text, and a string value needs quotes of its
// own.
std::string revision(std::string_view key, std::string_view parents, std::string_view value) {
  return R"({"id":")" + std::string(key) + R"(","actor":"a","parents":[)" + std::string(parents) +
         R"(],"value":)" + std::string(value) + "}";
}

TEST(RevisionDigest, OfTheEmptyStoreIsTheHashOfTwoBraces) {
  // The hash of the two bytes {}. A newly created store and one read from an empty object must
  // agree on it.
  EXPECT_EQ(revision_digest(Store::create("shared")),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(revision_digest(store_of("{}")),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(RevisionDigest, HashesEveryItemsSortedHeads) {
  // "song:b" has two heads (h2 and h1, a conflict) over the common parent h0; "set:x" one;
  // the keys and heads come in an order that is not the sorted one.
  const Store store =
      store_of(R"({"song:b":{"h2":)" + revision("song:b", R"("h0")", "2") + R"(,"h0":)" +
               revision("song:b", "", "0") + R"(,"h1":)" + revision("song:b", R"("h0")", "1") +
               R"(},"set:x":{"k9":)" + revision("set:x", "", "null") + "}}");
  // h0 is the parent of both h1 and h2, so it is no head and is absent from the hashed text. The
  // heads come out as h1, h2 and "set:x" goes before "song:b", although the input had both the
  // other way round.
  EXPECT_EQ(revision_digest(store),
            morvel_base::sha256::hex(R"({"set:x":["k9"],"song:b":["h1","h2"]})"));
}

TEST(RevisionDigest, WritesKeysWithTheSystemsEscapes) {
  // Keys no valid store holds, but a received one may: the digest must still agree with
  // every other device's byte for byte.
  const std::string key = "a\"b\\c/\x01\x1f\t\n\r\b\f\xc3\xa9\x7f";
  bj::object item;
  item["h"] = *morvel_base::json::parse(revision("x", "", "1"), 1 << 10);
  // The object is built in memory and written by record_text, so the awkward key needs no escaping
  // by hand.
  bj::object revisions;
  revisions[key] = std::move(item);
  const Store store = store_of(morvel_base::json::record_text(revisions));
  EXPECT_EQ(revision_digest(store),
            morvel_base::sha256::hex(
                "{\"a\\\"b\\\\c/\\u0001\\u001f\\t\\n\\r\\b\\f\xc3\xa9\x7f\":[\"h\"]}"));
}

TEST(RevisionDigest, DependsOnKeysAndHeadsOnly) {
  // The reference history is r1 followed by r2, so r2 is the single head. The variants below
  // change one aspect each.
  const std::string base = R"({"song:a":{"r1":)" + revision("song:a", "", "1") + R"(,"r2":)" +
                           revision("song:a", R"("r1")", "2") + "}}";
  const std::string other_contents = R"({"song:a":{"r1":)" + revision("song:a", "", "\"anders\"") +
                                     R"(,"r2":)" + revision("song:a", R"("r1")", "[3]") + "}}";
  // The root is now q0 instead of r1, but the head is still r2, so the digest must not move.
  const std::string other_history = R"({"song:a":{"q0":)" + revision("song:a", "", "7") +
                                    R"(,"r2":)" + revision("song:a", R"("q0")", "2") + "}}";
  const std::string new_head = R"({"song:a":{"r1":)" + revision("song:a", "", "1") + R"(,"r2":)" +
                               revision("song:a", R"("r1")", "2") + R"(,"r3":)" +
                               revision("song:a", R"("r2")", "3") + "}}";
  // r3 branches from r1 beside r2, which leaves two heads, r2 and r3, where new_head above has
  // only r3.
  const std::string second_head = R"({"song:a":{"r1":)" + revision("song:a", "", "1") +
                                  R"(,"r2":)" + revision("song:a", R"("r1")", "2") + R"(,"r3":)" +
                                  revision("song:a", R"("r1")", "3") + "}}";
  // The second item has a head that is also called r2: the digest must change because of the new
  // key, not because of a new head id.
  const std::string new_item = R"({"song:a":{"r1":)" + revision("song:a", "", "1") + R"(,"r2":)" +
                               revision("song:a", R"("r1")", "2") + R"(},"song:b":{"r2":)" +
                               revision("song:b", "", "2") + "}}";
  const std::string digest = revision_digest(store_of(base));
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(revision_digest(store_of(other_contents)), digest);
  EXPECT_EQ(revision_digest(store_of(other_history)), digest);
  EXPECT_NE(revision_digest(store_of(new_head)), digest);
  EXPECT_NE(revision_digest(store_of(second_head)), digest);
  EXPECT_NE(revision_digest(store_of(new_item)), digest);
}

TEST(RevisionDigest, MovesWithEveryEdit) {
  Store store = Store::create("shared");
  std::set<std::string> seen = {revision_digest(store)};
  // Edits go in turn to song:0 and song:1, and each takes the current heads as parents, so it
  // replaces them instead of opening a conflict.
  for (int i = 0; i < 5; ++i) {
    const std::string key = "song:" + std::to_string(i % 2);
    const morvel_base::Result<std::string> edited =
        store.edit(key, "device-1", bj::value(i), store.heads(key));
    ASSERT_TRUE(edited.has_value()) << edited.error();
    // insert() reports false for a digest seen before, so every state is compared with all earlier
    // ones, the empty store included, and not merely with the last.
    EXPECT_TRUE(seen.insert(revision_digest(store)).second) << "edit " << i;
  }
  // Deleting is a new head as well.
  const morvel_base::Result<std::string> deleted =
      store.edit("song:0", "device-1", std::nullopt, store.heads("song:0"));
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_TRUE(seen.insert(revision_digest(store)).second);
}

}  // namespace
}  // namespace morvel_show_core::following
