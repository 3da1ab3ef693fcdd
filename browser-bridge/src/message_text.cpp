#include "browser-bridge/src/message_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/json.hpp>

#include "base/src/json.h"
#include "base/src/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;

// Strings from this length on take the block escaper; shorter ones the plain one.
constexpr std::size_t kLongString = 4096;
// The staging buffer of the block escaper, and the room kept free in it: one block of
// sixteen bytes copied ahead, and the longest escape or sequence after it.
constexpr std::size_t kStaging = 64 * 1024;
constexpr std::size_t kStagingRoom = 64;

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape of a byte below U+0020, a quotation mark or a backslash at `out`; its
// length.
std::size_t write_escape(unsigned char byte, char* out) {
  out[0] = '\\';
  switch (byte) {
    case '"':
      out[1] = '"';
      return 2;
    case '\\':
      out[1] = '\\';
      return 2;
    case '\b':
      out[1] = 'b';
      return 2;
    case '\t':
      out[1] = 't';
      return 2;
    case '\n':
      out[1] = 'n';
      return 2;
    case '\f':
      out[1] = 'f';
      return 2;
    case '\r':
      out[1] = 'r';
      return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[byte >> 4];
      out[5] = kHex[byte & 0xF];
      return 6;
  }
}

bool special(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
}

// The bit mask of the special bytes among the sixteen at `at`: below U+0020, at or above
// 0x80 (both below 0x20 as signed bytes), quotation mark, backslash.
unsigned special_mask(const char* at) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; ++i) {
    mask |= special(static_cast<unsigned char>(at[i])) ? 1u << i : 0u;
  }
  return mask;
#endif
}

// The literal's bytes gather here and go to the output in large pieces.
class Staging {
 public:
  explicit Staging(std::string& out) : out_(out), buffer_(kStaging) {}
  ~Staging() { flush(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Where the next bytes go; at least kStagingRoom bytes are free there.
  char* at() { return buffer_.data() + used_; }
  void advance(std::size_t length) {
    used_ += length;
    if (used_ > kStaging - kStagingRoom) {
      flush();
    }
  }
  void flush() {
    out_.append(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// Writes the special byte at `text[pos]` (and the rest of its sequence beyond ASCII) and
// moves `pos` past it: escaped below 0x80; a byte that starts no well-formed sequence as
// U+FFFD; a well-formed sequence as it is.
void write_special(std::string_view text, std::size_t& pos, Staging& staging) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    staging.advance(write_escape(byte, staging.at()));
    ++pos;
    return;
  }
  std::size_t next = pos;
  const char32_t c = morvel_base::text::next_scalar(text, next);
  if (c == morvel_base::text::kReplacementCharacter && next == pos + 1) {
    std::memcpy(staging.at(), "\xEF\xBF\xBD", 3);
    staging.advance(3);
  } else {
    std::memcpy(staging.at(), text.data() + pos, next - pos);
    staging.advance(next - pos);
  }
  pos = next;
}

void append_value(std::string& out, const bj::value& value);

void append_object(std::string& out, const bj::object& object) {
  // The same order as the canonical writer's: ascending bytes of the names, which differ.
  std::vector<const bj::key_value_pair*> members;
  members.reserve(object.size());
  for (const bj::key_value_pair& member : object) {
    members.push_back(&member);
  }
  std::sort(
      members.begin(), members.end(),
      [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
  out += '{';
  bool first = true;
  for (const bj::key_value_pair* member : members) {
    if (!first) {
      out += ',';
    }
    first = false;
    morvel_base::json::append_string(out, member->key());
    out += ':';
    append_value(out, member->value());
  }
  out += '}';
}

void append_value(std::string& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::string:
      if (value.get_string().size() >= kLongString) {
        append_long_string(out, value.get_string());
      } else {
        morvel_base::json::append_string(out, value.get_string());
      }
      return;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case bj::kind::object:
      append_object(out, value.get_object());
      return;
    default:
      morvel_base::json::append_canonical(out, value);
      return;
  }
}

}  // namespace

void append_long_string(std::string& out, std::string_view text) {
  out += '"';
  {
    Staging staging(out);
    std::size_t pos = 0;
    while (pos + 16 <= text.size()) {
      const unsigned mask = special_mask(text.data() + pos);
      // The whole block goes ahead; only its plain part before the first special byte counts.
      std::memcpy(staging.at(), text.data() + pos, 16);
      if (mask == 0) {
        staging.advance(16);
        pos += 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
      pos += plain;
      const char byte = text[pos];
      if (byte == '"' || byte == '\\') {
        // Nearly every special byte of a store: written here, right after its plain part.
        char* const at = staging.at() + plain;
        at[0] = '\\';
        at[1] = byte;
        staging.advance(plain + 2);
        ++pos;
        continue;
      }
      staging.advance(plain);
      write_special(text, pos, staging);
    }
    while (pos < text.size()) {
      if (special(static_cast<unsigned char>(text[pos]))) {
        write_special(text, pos, staging);
      } else {
        *staging.at() = text[pos];
        staging.advance(1);
        ++pos;
      }
    }
  }
  out += '"';
}

void append_message(std::string& out, const bj::value& value) { append_value(out, value); }

}  // namespace morvel_browser_bridge::server
