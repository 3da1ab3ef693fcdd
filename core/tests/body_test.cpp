/*
 * Covers reading sets of revision ids from JSON and writing them back. One form of body::heads()
 * takes a raw body, the other a field of an already read record, and they refuse with different
 * sentences. heads_by_item() and heads_json() do the same for a map from item to ids and must undo
 * each other.
 */
#include "core/src/body.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;

using Ids = std::set<std::string>;

TEST(Heads, ReadsArraysOfTextsAsSetsAndRefusesEverythingElse) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::optional<Ids> heads;
  };
  // An expected nullopt stands for a refusal, while Ids{} is a successful read of nothing. An
  // empty list is therefore valid, but an absent or null one is not.
  const Case cases[] = {
      {"empty", R"({"heads": []})", Ids{}},
      {"repeats and order", R"({"heads": ["b", "a", "b"]})", Ids{"a", "b"}},
      {"absent", R"({})", std::nullopt},
      {"null", R"({"heads": null})", std::nullopt},
      {"object", R"({"heads": {}})", std::nullopt},
      {"number among texts", R"({"heads": ["a", 1]})", std::nullopt},
      {"body no object", R"(["a"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Ids> read = body::heads(bj::parse(c.body));
    if (c.heads.has_value()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.heads);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "Revisies ontbreken");
    }
  }
}

TEST(Heads, RecordFieldAnswersTheRecordSentences) {
  // The 1 passed to body::heads() below is an index into this array and picks "heads"; reordering
  // the names would make it read another field.
  static constexpr std::string_view kNames[] = {"id", "heads"};
  // The returned set owns its strings, so it may outlive the parsed value, which is local to the
  // lambda.
  const auto read = [](std::string_view json) {
    const bj::value parsed = bj::parse(json);
    const morvel_base::Result<record::Fields> fields =
        record::Fields::read(parsed, kNames, record::Shape{});
    EXPECT_TRUE(fields.has_value());
    return body::heads(*fields, 1);
  };
  const morvel_base::Result<Ids> good = read(R"({"heads": ["r2", "r1", "r2"]})");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(*good, (Ids{"r1", "r2"}));
  // One null among valid ids makes the whole field invalid. A missing field has a sentence of its
  // own, and it comes from body::heads(): Fields::read() itself accepts a record without it.
  EXPECT_EQ(read(R"({"heads": ["r1", null]})").error(),
            "Het veld \"heads\" heeft een ongeldige waarde.");
  EXPECT_EQ(read(R"({"heads": "r1"})").error(), "Het veld \"heads\" heeft een ongeldige waarde.");
  EXPECT_EQ(read(R"({"id": "x"})").error(), "Het veld \"heads\" ontbreekt.");
}

TEST(HeadsByItem, ReadsEveryItemAndRefusesAnyBadList) {
  const std::optional<body::HeadsByItem> read =
      body::heads_by_item(bj::parse(R"({"song:a": ["r2", "r1"], "set:b": []})").as_object());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (body::HeadsByItem{{"set:b", {}}, {"song:a", {"r1", "r2"}}}));
  // A single bad list discards the whole map; the valid entry for "a" is not returned by itself.
  EXPECT_FALSE(body::heads_by_item(bj::parse(R"({"a": ["r1"], "b": "r2"})").as_object()));
  EXPECT_FALSE(body::heads_by_item(bj::parse(R"({"a": ["r1", 2]})").as_object()));
}

TEST(HeadsJson, WritesAscendingIdsThatReadBackTheSame) {
  const body::HeadsByItem heads{{"song:a", {"r2", "r1"}}, {"set:b", {}}};
  const bj::object written = body::heads_json(heads);
  // Object equality ignores member order but array order counts, so this line proves that the ids
  // are ascending, not that the items are.
  EXPECT_EQ(bj::value(written), bj::parse(R"({"set:b": [], "song:a": ["r1", "r2"]})"));
  EXPECT_EQ(body::heads_by_item(written), heads);
}

}  // namespace
}  // namespace morvel_show_core
