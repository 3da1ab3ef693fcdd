/*
 * Checks UUID parsing, printing and generation against fixed values. Tables of named rows cover
 * accepted and refused texts, and on each row is_uuid has to agree with parse. Generation is
 * tested by replacing its byte source for one scope: constant bytes expose the bits that new_v4
 * forces, and a seed exposes repeatability. A last group of ids comes from the real source and is
 * checked for shape and repeats. The name-based stable_id is pinned to one literal, then checked
 * for shape on unusual ids.
 */
#include "base/src/uuid.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/random.h"

namespace morvel_base::uuid {
namespace {

// All sixteen bytes differ, so a swapped or misplaced byte shows up in a comparison, and 0x0e
// shows whether a leading zero digit survives printing.
constexpr Bytes kExample = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                            0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
  struct Case {
    std::string_view name, text;
    Bytes bytes;
  };
  // The last row has f as both version and variant digit, so parse has to judge the shape alone.
  // Its bytes come from a lambda because listing a single 0xff would leave the other fifteen bytes
  // zero.
  const Case cases[] = {
      {"simple", "67e5504410b1426f9247bb680e5fe0c8", kExample},
      {"simple upper", "67E5504410B1426F9247BB680E5FE0C8", kExample},
      {"hyphenated", "67e55044-10b1-426f-9247-bb680e5fe0c8", kExample},
      {"hyphenated mixed case", "67E55044-10b1-426F-9247-bB680e5Fe0c8", kExample},
      {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", kExample},
      {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", kExample},
      {"urn upper", "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8", kExample},
      {"urn mixed prefix", "Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", kExample},
      {"nil", "00000000-0000-0000-0000-000000000000", Bytes{}},
      {"max, no version or variant", "ffffffffffffffffffffffffffffffff",
       [] {
         Bytes all{};
         all.fill(0xff);
         return all;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Bytes> parsed = parse(c.text);
    // Stops the test before the dereference below when nothing was parsed; later rows then don't
    // run either.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.bytes);
    EXPECT_TRUE(is_uuid(c.text));
  }
}

TEST(UuidParse, RefusesEveryOtherShape) {
  struct Case {
    std::string_view name, text;
  };
  // Most rows are one change away from a valid text. Both moved-hyphen rows keep the length at 36,
  // so a length check alone can't refuse them. The NUL row passes its length explicitly, since a
  // plain literal would end at the NUL and test only 32 characters.
  const Case cases[] = {
      {"empty", ""},
      {"31 digits", "67e5504410b1426f9247bb680e5fe0c"},
      {"33 digits", "67e5504410b1426f9247bb680e5fe0c80"},
      {"hyphenated one short", "67e55044-10b1-426f-9247-bb680e5fe0c"},
      {"hyphenated one long", "67e55044-10b1-426f-9247-bb680e5fe0c80"},
      {"hyphen moved left", "67e5504-410b1-426f-9247-bb680e5fe0c8"},
      {"hyphen moved right", "67e55044-10b14-26f-9247-bb680e5fe0c8"},
      {"hyphen for a digit", "67e55044-10b1-426f-9247-bb680e5fe0-8"},
      {"digit for a hyphen", "67e55044-10b1-426f-92470bb680e5fe0c8"},
      {"other separator", "67e55044_10b1_426f_9247_bb680e5fe0c8"},
      {"non-hex letter", "67e55044-10b1-426f-9247-bb680e5fe0cg"},
      {"non-hex in simple", "67e5504410b1426f9247bb680e5fe0cz"},
      {"sign in simple", "+7e5504410b1426f9247bb680e5fe0c8"},
      {"braces on simple", "{67e5504410b1426f9247bb680e5fe0c8}"},
      {"open brace only", "{67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"brackets", "[67e55044-10b1-426f-9247-bb680e5fe0c8]"},
      {"urn on simple", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"},
      {"urn with braces", "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {"other urn", "urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"leading space", " 67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"trailing space", "67e55044-10b1-426f-9247-bb680e5fe0c8 "},
      {"trailing newline", "67e5504410b1426f9247bb680e5fe0c8\n"},
      {"inner NUL", std::string_view("67e55044-10b1-426f-9247-bb680e5f\0e0c8", 36)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.text).has_value());
    EXPECT_FALSE(is_uuid(c.text));
  }
}

TEST(Uuid, HyphenatedIsLowerCaseAndParsesBack) {
  EXPECT_EQ(hyphenated(kExample), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // An empty optional compares unequal to any Bytes, so a failed parse fails here without a
  // dereference.
  EXPECT_EQ(parse(hyphenated(kExample)), kExample);
}

TEST(Uuid, NewV4SetsVersionAndVariantWhateverTheRandomBytes) {
  struct Case {
    std::string_view name;
    std::uint8_t fill;
    std::string_view text;
  };
  // Only bytes 6 and 8 may differ from the fill. With 0x5a, byte 6 keeps its low four bits and
  // becomes 0x4a, while byte 8 keeps its low six bits and becomes 0x9a.
  const Case cases[] = {
      {"all zero", 0x00, "00000000-0000-4000-8000-000000000000"},
      {"all one", 0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"pattern", 0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the captured reference to the row stays valid and the next row
    // installs its own fill.
    const random::ScopedRandomOverride fixed(
        [&c](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), c.fill); });
    EXPECT_EQ(new_v4(), c.text);
  }
}

TEST(Uuid, NewV4IsDeterministicUnderASeed) {
  std::string first;
  {
    const random::ScopedRandomOverride fixed(2024);
    first = new_v4();
    // A second draw has to differ; otherwise a generator that returns a constant would pass the
    // comparison below.
    EXPECT_NE(new_v4(), first);
  }
  // The first override has ended with its block, so the same seed starts the sequence again from
  // its beginning.
  const random::ScopedRandomOverride fixed(2024);
  EXPECT_EQ(new_v4(), first);
}

TEST(Uuid, NewV4FromTheKernelIsWellFormedAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_v4();
    // Guards the fixed indexes below: 14 is the first digit of the third group (the version), 19
    // that of the fourth (the variant).
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // The variant's top two bits are 10, which leaves 8, 9, a or b as the digit.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id, hyphenated(*parse(id)));  // Lower case throughout.
    seen.insert(id);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 100 points to a broken source, not to
  // chance.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidStableId, IsTheVersionFiveFormOfTheHashedKindAndId) {
  // The literal fixes the whole derivation: a change in how kind and id are combined or hashed
  // changes the result and fails here, even if the output remains well formed.
  EXPECT_EQ(stable_id("layout", "abc"), "8cdac924-5d95-5a8b-aba7-38b84f93b672");
  EXPECT_EQ(stable_id("layout", "abc"), stable_id("layout", "abc"));
  EXPECT_NE(stable_id("preset", "abc"), stable_id("layout", "abc"));
  EXPECT_NE(stable_id("layout", " abc"), stable_id("layout", "abc"));  // Used as it comes.
  // Empty, short, spaced and non-ASCII ids (the last is two UTF-8 bytes) all have to give the same
  // 36-character shape.
  for (const std::string_view id : {"", "1", "row with spaces", "\xC3\xA9"}) {
    SCOPED_TRACE(id);
    const std::string uuid = stable_id("set", id);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '5');
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvel_base::uuid
