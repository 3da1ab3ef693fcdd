// The strict JSON reader and its two writers. What the reader accepts is what Boost.JSON's
// own parser accepts, less duplicate keys and numbers beyond a double; it holds only
// well-formed UTF-8 and nests no deeper than kMaxDepth; both writers give text the reader
// takes back to an equal value, and the canonical text is a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "base/src/json.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
using morvel_fuzz::require;

constexpr std::size_t kMaxBytes = 1 << 20;

std::size_t depth(const bj::value& value) {
  std::size_t deepest = 0;
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) {
      deepest = std::max(deepest, depth(element));
    }
    return deepest + 1;
  }
  if (const bj::object* object = value.if_object()) {
    for (const bj::key_value_pair& member : *object) {
      deepest = std::max(deepest, depth(member.value()));
    }
    return deepest + 1;
  }
  return 0;
}

// Boost.JSON's own reading of `text` with the same depth limit: keeps the last of repeated
// keys and turns a huge number into infinity, but otherwise the same language.
bool boost_accepts(std::string_view text) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  bj::error_code ec;
  bj::parse(text, ec, {}, options);
  return !ec;
}

void check_writer_round_trip(const bj::value& value, const std::string& text,
                             std::string_view writer) {
  const morvel_base::Result<bj::value> again = json::parse(text, text.size());
  require(again.has_value(), "written text does not read back", writer);
  require(json::equal(*again, value), "written text reads back to another value", text);
  require(json::canonical_text(*again) == json::canonical_text(value),
          "written text reads back to another canonical text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const morvel_base::Result<bj::value> read = json::parse(text, kMaxBytes);
  if (!read.has_value()) {
    if (size <= kMaxBytes && boost_accepts(text)) {
      // Only what the strict layer adds may refuse it.
      const bool duplicate = read.error().starts_with("De JSON-sleutel ");
      const bool huge = read.error() == "Het JSON-getal is te groot.";
      require(duplicate || huge,
              "refused JSON that Boost.JSON reads, for another reason than a "
              "repeated key or a huge number",
              read.error());
    }
    return 0;
  }
  const bj::value& value = *read;
  require(boost_accepts(text), "accepted JSON that Boost.JSON refuses", text);
  require(morvel_fuzz::well_formed_utf8(value), "accepted text that is not UTF-8", text);
  require(depth(value) <= json::kMaxDepth, "accepted nesting deeper than the limit");

  const std::string canonical = json::canonical_text(value);
  check_writer_round_trip(value, canonical, "canonical");
  require(json::canonical_text(json::parse(canonical, canonical.size()).value()) == canonical,
          "canonical text is no fixed point", canonical);
  check_writer_round_trip(value, json::record_text(value), "record");
  return 0;
}
