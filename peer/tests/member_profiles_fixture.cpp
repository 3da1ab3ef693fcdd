/*
 * Builds the JSON values, patches and entries that the journal tests merge and load, and reads and
 * writes their files whole. The exact-size builders stack on one another: journal_entries calls
 * padded, which adds font_patch items to an entry and measures the text with entry_text after each
 * one. The checks in here are non-fatal, so a helper still returns a value after a failure and the
 * calling test goes on.
 */
#include "peer/tests/member_profiles_fixture.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_peer::member_profiles::testing {

namespace bj = boost::json;

bj::value json(std::string_view text) {
  auto parsed = morvel_base::json::parse(text, 1 << 24);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.has_value() ? *parsed : bj::value();
}

bj::value document(int lyric_font) {
  return json(R"({"preferences":{"mix":{},"setlist":{"lyricFont":)" + std::to_string(lyric_font) +
              R"(}},"mix_profiles":{}})");
}

Patch font_patch(std::string id, int value, std::optional<std::uint64_t> base) {
  Patch patch;
  patch.id = std::move(id);
  patch.at = 1;
  patch.base_revision = base;
  patch.section = "preferences";
  patch.path = {"setlist", "lyricFont"};
  patch.value = value;
  return patch;
}

Entry entry(std::string member, std::vector<Patch> patches) {
  Entry out;
  out.protocol = std::string(kProtocol);
  out.namespace_ = "band";
  out.member = std::move(member);
  out.patches = std::move(patches);
  return out;
}

Entry padded(std::string member, std::size_t bytes) {
  // Patches with 160-byte ids; the "at" stamps take up the last bytes, up to 15 digits more
  // each.
  Entry out = entry(std::move(member));
  // Long ids keep the patch count low: a patch takes 278 bytes and a comma, so 262,140 bytes need
  // about 940 patches, under the 1000 that valid_entry accepts.
  auto id = [](std::size_t n) {
    std::string text = std::to_string(n);
    return std::string(8 - text.size(), '0') + text + std::string(152, 'x');
  };
  while (true) {
    out.patches.push_back(font_patch(id(out.patches.size()), 20));
    if (entry_text(out).size() > bytes) {
      out.patches.pop_back();
      break;
    }
  }
  // Less than one more patch is missing here, at most 278 bytes. With 40 missing, three stamps
  // grow by 15, 15 and 10 zeros. `bytes` must at least hold the entry without patches, or this
  // subtraction wraps.
  std::size_t missing = bytes - entry_text(out).size();
  for (Patch& patch : out.patches) {
    if (missing == 0) {
      break;
    }
    const std::size_t extra = std::min<std::size_t>(missing, 15);
    patch.at = 1;
    for (std::size_t i = 0; i < extra; ++i) {
      patch.at *= 10;
    }
    missing -= extra;
  }
  EXPECT_EQ(entry_text(out).size(), bytes);
  return out;
}

std::vector<Entry> journal_entries(std::size_t total) {
  std::vector<Entry> entries;
  std::size_t used = std::string_view(R"({"version":1,"entries":[]})").size();
  for (int i = 0; i < 7; ++i) {
    entries.push_back(padded("m" + std::to_string(i), 262'140));
    // The extra byte is the comma after each of these seven entries; the eighth has none.
    used += 262'140 + 1;
  }
  entries.push_back(padded("m7", total - used));
  return entries;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

}  // namespace morvel_peer::member_profiles::testing
