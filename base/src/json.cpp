#include "base/src/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>  // Boost.JSON is used header-only; this is its one definition.

#include "base/src/json_memory.h"
#include "base/src/text.h"

namespace morvel_base::json {
namespace {

namespace bj = boost::json;

// Reads a double from its decimal text correctly rounded, as every device must; `approximate`
// is Boost's own reading of the same digits. Nothing for a number beyond the range of a double.
std::optional<double> exact_double(std::string_view digits, double approximate) {
  double number = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error == std::errc::result_out_of_range && std::isfinite(approximate)) {
    return approximate;  // Underflow: Boost's value is the nearest, zero or subnormal.
  }
  if (error != std::errc() || !std::isfinite(number)) {
    return std::nullopt;
  }
  return number;
}

enum class Refusal { None, DuplicateKey, NonFinite };

// Builds the value tree for basic_parser. Unlike boost::json::parse it refuses duplicate
// keys instead of silently keeping one of them, and non-finite numbers such as 1e400.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    frames_.push_back(Frame{bj::value(bj::array_kind), {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code& ec) { return close_frame(ec); }
  bool on_object_begin(bj::error_code&) {
    frames_.push_back(Frame{bj::value(bj::object_kind), {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code& ec) { return close_frame(ec); }

  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code& ec) {
    text_.append(part.data(), part.size());
    bj::value string(bj::string_kind);
    string.get_string().assign(text_.data(), text_.size());
    text_.clear();
    return add(std::move(string), ec);
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code& ec) {
    text_.append(part.data(), part.size());
    Frame& frame = frames_.back();
    if (frame.container.get_object().contains(text_)) {
      duplicate_key_ = text_;
      refusal_ = Refusal::DuplicateKey;
      ec = bj::error::syntax;
      return false;
    }
    frame.key.swap(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(bj::string_view part, bj::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t number, bj::string_view, bj::error_code& ec) {
    number_.clear();
    return add(bj::value(number), ec);
  }
  bool on_uint64(std::uint64_t number, bj::string_view, bj::error_code& ec) {
    number_.clear();
    return add(bj::value(number), ec);
  }
  // Boost 1.81 does not always round decimal text to the nearest double, and every device
  // must read the same double from the same digits: read the digits again, correctly rounded.
  bool on_double(double approximate, bj::string_view part, bj::error_code& ec) {
    number_.append(part.data(), part.size());
    const std::optional<double> number = exact_double(number_, approximate);
    number_.clear();
    if (!number.has_value()) {
      refusal_ = Refusal::NonFinite;
      ec = bj::error::syntax;
      return false;
    }
    return add(bj::value(*number), ec);
  }
  bool on_bool(bool flag, bj::error_code& ec) { return add(bj::value(flag), ec); }
  bool on_null(bj::error_code& ec) { return add(bj::value(nullptr), ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Refusal refusal() const { return refusal_; }
  const std::string& duplicate_key() const { return duplicate_key_; }
  bj::value take_root() { return std::move(root_); }

 private:
  struct Frame {
    bj::value container;
    std::string key;  // The key whose value comes next, in an object.
  };

  bool add(bj::value value, bj::error_code&) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (bj::array* array = frame.container.if_array()) {
      array->push_back(std::move(value));
    } else {
      frame.container.get_object().emplace(frame.key, std::move(value));
    }
    return true;
  }

  bool close_frame(bj::error_code& ec) {
    bj::value done = std::move(frames_.back().container);
    frames_.pop_back();
    return add(std::move(done), ec);
  }

  std::vector<Frame> frames_;
  std::string text_;    // The string or key being collected from its parts.
  std::string number_;  // The digits of the number being read.
  bj::value root_;
  Refusal refusal_ = Refusal::None;
  std::string duplicate_key_;
};

// Builds the value tree as Boost.JSON's own parser does, on its value_stack, which is about
// twice as fast as TreeBuilder. It keeps the strict reader's number rules, but not its check
// for repeated keys: Boost keeps the last of them silently. It counts the members the text
// gives every object instead, so that `parse` can compare the count with the tree it got:
// any repeated key leaves that object with fewer members than the text gave it.
class StackBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // The stack itself lives in `buffer` and the default resource; the tree it builds in `storage`.
  StackBuilder(unsigned char* buffer, std::size_t size, bj::storage_ptr storage)
      : stack_(bj::storage_ptr(), buffer, size) {
    stack_.reset(std::move(storage));
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    members_ += n;
    stack_.push_object(n);
    return true;
  }
  bool on_string_part(bj::string_view part, std::size_t, bj::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_string(bj::string_view part, std::size_t, bj::error_code&) {
    stack_.push_string(part);
    return true;
  }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    stack_.push_chars(part);
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    stack_.push_key(part);
    return true;
  }
  bool on_number_part(bj::string_view part, bj::error_code&) {
    number_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t number, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_int64(number);
    return true;
  }
  bool on_uint64(std::uint64_t number, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_uint64(number);
    return true;
  }
  bool on_double(double approximate, bj::string_view part, bj::error_code& ec) {
    number_.append(part.data(), part.size());
    const std::optional<double> number = exact_double(number_, approximate);
    number_.clear();
    if (!number.has_value()) {
      ec = bj::error::syntax;
      return false;
    }
    stack_.push_double(*number);
    return true;
  }
  bool on_bool(bool flag, bj::error_code&) {
    stack_.push_bool(flag);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // The members the text gave its objects, all together.
  std::size_t members() const { return members_; }
  bj::value take_root() { return stack_.release(); }

 private:
  bj::value_stack stack_;
  std::string number_;  // The digits of the number being read.
  std::size_t members_ = 0;
};

// Where write_string puts a string literal: appended to a text, or only measured.
struct StringSink {
  std::string& out;
  void append(std::string_view part) { out.append(part.data(), part.size()); }
};
struct SizeSink {
  std::size_t size = 0;
  void append(std::string_view part) { size += part.size(); }
};

// The bytes a string literal cannot take as they are: those it escapes, and the first byte of
// every sequence beyond ASCII, whose UTF-8 is checked.
constexpr std::array<bool, 256> kSpecialBytes = [] {
  std::array<bool, 256> special{};
  for (std::size_t byte = 0; byte < special.size(); ++byte) {
    special[byte] = byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80;
  }
  return special;
}();

// The escape of a byte below U+0020, a quotation mark or a backslash.
std::string_view escape_of(unsigned char byte, std::array<char, 6>& buffer) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      buffer = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      return {buffer.data(), buffer.size()};
  }
}

// Whether none of the eight bytes at `at` is special, tested on the word at once: nearly every
// string the store writes is plain ASCII.
bool plain_word(const char* at) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  const std::uint64_t quote = word ^ ('"' * kOnes);
  const std::uint64_t backslash = word ^ ('\\' * kOnes);
  // A byte at or above 0x80, below 0x20, or a zero byte where the quotation mark or the
  // backslash was.
  return ((word | ((word - 0x20 * kOnes) & ~word) | ((quote - kOnes) & ~quote) |
           ((backslash - kOnes) & ~backslash)) &
          kHigh) == 0;
}

// Where the run of bytes that a string literal takes as they are, from the start of `text`,
// ends: at the first special byte, or at the end.
std::size_t plain_end(std::string_view text) {
  std::size_t i = 0;
  while (i + 8 <= text.size() && plain_word(text.data() + i)) {
    i += 8;
  }
  while (i < text.size() && !kSpecialBytes[static_cast<unsigned char>(text[i])]) {
    ++i;
  }
  return i;
}

// The string literal of `text` as append_string describes it. Runs of plain bytes are passed
// on whole.
template <typename Sink>
void write_string(Sink& sink, std::string_view text) {
  sink.append("\"");
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && plain_word(text.data() + i)) {
      i += 8;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kSpecialBytes[byte]) {
      ++i;
      continue;
    }
    if (byte >= 0x80) {
      // A byte that starts no well-formed sequence becomes U+FFFD: the strict reader refuses
      // such bytes, and no text this writes may be one it cannot read back.
      std::size_t next = i;
      const char32_t c = text::next_scalar(text, next);
      if (c == text::kReplacementCharacter && next == i + 1) {
        sink.append(text.substr(plain_from, i - plain_from));
        sink.append("\xEF\xBF\xBD");
        plain_from = i + 1;
      }
      i = next;
      continue;
    }
    sink.append(text.substr(plain_from, i - plain_from));
    std::array<char, 6> buffer;
    sink.append(escape_of(byte, buffer));
    plain_from = ++i;
  }
  sink.append(text.substr(plain_from));
  sink.append("\"");
}

std::string describe(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) {
    return "De JSON-tekst is te diep genest.";
  }
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "De JSON-tekst bevat een ongeldig surrogaatpaar.";
  }
  if (ec == bj::error::extra_data) {
    return "Na de JSON-waarde volgt nog tekst.";
  }
  if (ec == bj::error::incomplete) {
    return "De JSON-tekst is onvolledig.";
  }
  return "De JSON-tekst is ongeldig.";
}

// Writes the members of `object` in ascending byte order of their keys. std::string_view
// compares like memcmp, i.e. by unsigned bytes, which is the order every device must use.
// Small objects (nearly all) are sorted in a buffer on the stack.
template <typename WriteMember>
void for_each_sorted(const bj::object& object, WriteMember write_member) {
  constexpr std::size_t kInline = 32;
  std::array<const bj::key_value_pair*, kInline> inline_members;
  std::vector<const bj::key_value_pair*> heap_members;
  const bj::key_value_pair** members = inline_members.data();
  if (object.size() > kInline) {
    heap_members.resize(object.size());
    members = heap_members.data();
  }
  std::size_t count = 0;
  for (const bj::key_value_pair& member : object) {
    members[count++] = &member;
  }
  const auto by_key = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
    const std::string_view left = a->key();
    const std::string_view right = b->key();
    // Keys nearly always differ in their first byte.
    if (!left.empty() && !right.empty() && left.front() != right.front()) {
      return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front());
    }
    return left < right;
  };
  if (!std::is_sorted(members, members + count, by_key)) {
    std::sort(members, members + count, by_key);
  }
  for (std::size_t i = 0; i < count; ++i) {
    write_member(*members[i]);
  }
}

template <bool kSorted>
void append_value(std::string& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64: {
      std::array<char, 24> digits;
      const auto end =
          std::to_chars(digits.data(), digits.data() + digits.size(), value.get_int64()).ptr;
      out.append(digits.data(), end);
      return;
    }
    case bj::kind::uint64: {
      std::array<char, 24> digits;
      const auto end =
          std::to_chars(digits.data(), digits.data() + digits.size(), value.get_uint64()).ptr;
      out.append(digits.data(), end);
      return;
    }
    case bj::kind::double_:
      append_double(out, value.get_double());
      return;
    case bj::kind::string:
      append_string(out, value.get_string());
      return;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_value<kSorted>(out, element);
      }
      out += ']';
      return;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      const auto write_member = [&](const bj::key_value_pair& member) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_string(out, member.key());
        out += ':';
        append_value<kSorted>(out, member.value());
      };
      if constexpr (kSorted) {
        for_each_sorted(value.get_object(), write_member);
      } else {
        for (const bj::key_value_pair& member : value.get_object()) {
          write_member(member);
        }
      }
      out += '}';
      return;
    }
  }
}

// Writes `next` as canonical text in which the non-empty containers identical to the ones at
// the same places in a base are null, and lists those places.
class DeltaWriter {
 public:
  explicit DeltaWriter(CanonicalDelta& delta) : delta_(delta) { delta_.same = "["; }
  DeltaWriter(const DeltaWriter&) = delete;
  DeltaWriter& operator=(const DeltaWriter&) = delete;

  // Writes `next` against `base`, what the reader holds at this place (null: nothing), and
  // answers whether the two are equal.
  bool write(const bj::value* base, const bj::value& next) {
    const bool container = next.is_object() || next.is_array();
    if (base == nullptr || base->kind() != next.kind()) {
      append_value<true>(delta_.text, next);
      return false;
    }
    if (!container || empty(next)) {
      append_value<true>(delta_.text, next);
      return identical(*base, next);
    }
    if (identical(*base, next)) {
      delta_.text += "null";
      add_place();
      return true;
    }
    return write_parts(*base, next);
  }

  // The parts of `next`, a container of the same kind as `base`, each against its counterpart;
  // answers whether every part equals its counterpart and neither has more.
  bool write_parts(const bj::value& base, const bj::value& next) {
    std::string& out = delta_.text;
    bool equal = true;
    if (const bj::array* elements = next.if_array()) {
      const bj::array& before = base.get_array();
      out += '[';
      for (std::size_t i = 0; i < elements->size(); ++i) {
        if (i > 0) {
          out += ',';
        }
        path_.emplace_back(i);
        equal = write(i < before.size() ? &before[i] : nullptr, (*elements)[i]) && equal;
        path_.pop_back();
      }
      out += ']';
      return equal && before.size() == elements->size();
    }
    const bj::object& before = base.get_object();
    out += '{';
    bool first = true;
    for_each_sorted(next.get_object(), [&](const bj::key_value_pair& member) {
      if (!first) {
        out += ',';
      }
      first = false;
      append_string(out, member.key());
      out += ':';
      path_.emplace_back(member.key());
      equal = write(before.if_contains(member.key()), member.value()) && equal;
      path_.pop_back();
    });
    out += '}';
    return equal && before.size() == next.get_object().size();
  }

  void finish() { delta_.same += ']'; }

 private:
  static bool empty(const bj::value& container) {
    return container.is_object() ? container.get_object().empty() : container.get_array().empty();
  }

  void add_place() {
    std::string& same = delta_.same;
    if (same.size() > 1) {
      same += ',';
    }
    same += '[';
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) {
        same += ',';
      }
      if (const std::string_view* key = std::get_if<std::string_view>(&path_[i])) {
        append_string(same, *key);
      } else {
        std::array<char, 24> digits;
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                       std::get<std::size_t>(path_[i]))
                             .ptr;
        same.append(digits.data(), end);
      }
    }
    same += ']';
  }

  CanonicalDelta& delta_;
  std::vector<std::variant<std::string_view, std::size_t>> path_;  // Keys and indices from the top.
};

std::optional<int> integer_sign(const bj::value& value) {
  if (const std::int64_t* number = value.if_int64()) {
    return *number < 0 ? -1 : 1;
  }
  if (value.is_uint64()) {
    return 1;
  }
  return std::nullopt;
}

}  // namespace

std::size_t count_members(const bj::value& root, const bj::value* skipped) {
  std::size_t members = 0;
  std::vector<const bj::value*> pending;
  if (&root != skipped) {
    pending.push_back(&root);
  }
  while (!pending.empty()) {
    const bj::value& value = *pending.back();
    pending.pop_back();
    if (const bj::object* object = value.if_object()) {
      members += object->size();
      for (const bj::key_value_pair& member : *object) {
        if (member.value().is_structured() && &member.value() != skipped) {
          pending.push_back(&member.value());
        }
      }
    } else if (const bj::array* array = value.if_array()) {
      for (const bj::value& element : *array) {
        if (element.is_structured() && &element != skipped) {
          pending.push_back(&element);
        }
      }
    }
  }
  return members;
}

namespace {

// The strict reader the slow way, which knows which check failed first: the text is read
// again with it when the fast way fails or finds a repeated key.
Result<bj::value> parse_checked(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<TreeBuilder> parser(options);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    switch (parser.handler().refusal()) {
      case Refusal::DuplicateKey: {
        std::string sentence = "De JSON-sleutel ";
        append_string(sentence, parser.handler().duplicate_key());
        sentence += " komt twee keer voor.";
        return Error(std::move(sentence));
      }
      case Refusal::NonFinite:
        return Error("Het JSON-getal is te groot.");
      case Refusal::None:
        return Error(describe(ec));
    }
  }
  if (used != text.size()) {
    return Error(describe(bj::error::extra_data));
  }
  return parser.handler().take_root();
}

// Reads `text` with the fast reader, which does not look for keys given twice; `members`
// receives the members the text gave its objects.
Result<bj::value> parse_uncounted(std::string_view text, std::size_t max_bytes,
                                  bj::storage_ptr storage, std::size_t& members) {
  if (text.size() > max_bytes) {
    return Error("De JSON-tekst is te groot.");
  }
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::basic_parser<StackBuilder> parser(options, buffer, sizeof buffer, std::move(storage));
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size()) {
    return parse_checked(text);
  }
  members = parser.handler().members();
  return parser.handler().take_root();
}

// The strict reader, building the tree in `storage`.
Result<bj::value> parse_into(std::string_view text, std::size_t max_bytes,
                             bj::storage_ptr storage) {
  std::size_t members = 0;
  Result<bj::value> root = parse_uncounted(text, max_bytes, std::move(storage), members);
  if (root.has_value() && count_members(*root) != members) {
    return parse_checked(text);  // A key was given twice.
  }
  return root;
}

}  // namespace

Result<bj::value> parse(std::string_view text, std::size_t max_bytes) {
  return parse_into(text, max_bytes, {});
}

std::optional<std::string> refusal(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return "De JSON-tekst is te groot.";
  }
  Result<bj::value> checked = parse_checked(text);
  if (checked.has_value()) {
    return std::nullopt;
  }
  return std::move(checked).error();
}

Result<bj::value> parse_document(std::string_view text, std::size_t max_bytes) {
  // The tree of a compact document takes about two and a half times its text; the first block
  // is only touched as far as it is used.
  CountedArena arena(3 * text.size() + 4096);
  Result<bj::value> tree = parse_into(text, max_bytes, arena.storage());
  arena.seal();
  return tree;
}

Result<UncountedDocument> read_document_uncounted(std::string_view text, std::size_t max_bytes) {
  std::size_t members = 0;
  std::shared_ptr<const void> owner;
  Result<bj::value> tree = [&] {
    // As for parse_document: the first block is only touched as far as it is used.
    const HeldArenaLease arena(3 * text.size() + 4096);
    owner = arena.owner();
    return parse_uncounted(text, max_bytes, arena.storage(), members);
  }();
  if (!tree.has_value()) {
    return Error(std::move(tree).error());
  }
  return UncountedDocument{Document{std::move(owner), std::move(*tree)}, members};
}

bool equal(const bj::value& a, const bj::value& b) {
  const std::optional<int> sign_a = integer_sign(a);
  if (sign_a.has_value()) {
    const std::optional<int> sign_b = integer_sign(b);
    if (!sign_b.has_value() || *sign_a != *sign_b) {
      return false;
    }
    if (*sign_a < 0) {
      return a.get_int64() == b.get_int64();
    }
    const auto magnitude = [](const bj::value& v) {
      return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
    };
    return magnitude(a) == magnitude(b);
  }
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const bj::array& left = a.get_array();
      const bj::array& right = b.get_array();
      return left.size() == right.size() &&
             std::equal(left.begin(), left.end(), right.begin(),
                        [](const bj::value& x, const bj::value& y) { return equal(x, y); });
    }
    case bj::kind::object: {
      const bj::object& left = a.get_object();
      const bj::object& right = b.get_object();
      if (left.size() != right.size()) {
        return false;
      }
      for (const bj::key_value_pair& member : left) {
        const bj::value* other = right.if_contains(member.key());
        if (other == nullptr || !equal(member.value(), *other)) {
          return false;
        }
      }
      return true;
    }
    case bj::kind::int64:
    case bj::kind::uint64:
      break;  // Handled above.
  }
  return false;
}

bool identical(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::int64:
      return a.get_int64() == b.get_int64();
    case bj::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case bj::kind::double_:  // 0.0 and -0.0 are equal, but written apart.
      return a.get_double() == b.get_double() &&
             std::signbit(a.get_double()) == std::signbit(b.get_double());
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const bj::array& left = a.get_array();
      const bj::array& right = b.get_array();
      return left.size() == right.size() &&
             std::equal(left.begin(), left.end(), right.begin(),
                        [](const bj::value& x, const bj::value& y) { return identical(x, y); });
    }
    case bj::kind::object: {
      const bj::object& left = a.get_object();
      const bj::object& right = b.get_object();
      return left.size() == right.size() &&
             std::equal(left.begin(), left.end(), right.begin(),
                        [](const bj::key_value_pair& x, const bj::key_value_pair& y) {
                          return x.key() == y.key() && identical(x.value(), y.value());
                        });
    }
  }
  return false;
}

std::string canonical_text(const bj::value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

void append_canonical(std::string& out, const bj::value& value) { append_value<true>(out, value); }

CanonicalDelta canonical_delta(const bj::value& base, const bj::value& next) {
  CanonicalDelta delta;
  DeltaWriter writer(delta);
  const bool parts = base.kind() == next.kind() && (next.is_object() || next.is_array());
  // The whole value is compared part by part, which also tells whether all of it is the same.
  const bool equal = parts ? writer.write_parts(base, next) : writer.write(nullptr, next);
  writer.finish();
  const bool empty =
      next.is_object() ? next.get_object().empty() : !next.is_array() || next.get_array().empty();
  if (parts && equal && !empty) {
    return CanonicalDelta{"null", "[[]]"};
  }
  return delta;
}

std::string record_text(const bj::value& value) {
  std::string out;
  append_record(out, value);
  return out;
}

void append_record(std::string& out, const bj::value& value) { append_value<false>(out, value); }

namespace {

// Strings from this length on are escaped by append_long_string: a library store is megabytes
// of JSON inside one string, with a quotation mark every few bytes, where the plain writer's
// piece-by-piece appends cost more than the escaping itself.
constexpr std::size_t kLongString = 4096;
// The staging buffer of append_long_string, and the room kept free in it: one word copied
// ahead, and the longest escape or sequence after it.
constexpr std::size_t kStaging = 64 * 1024;
constexpr std::size_t kStagingRoom = 64;

// The high bit of every byte of `word` (in memory order) that kSpecialBytes marks. Only the
// lowest marked byte is exact: a borrow may also mark bytes above a special one, which is
// all first_special needs.
std::uint64_t special_bits(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t quote = word ^ ('"' * kOnes);
  const std::uint64_t backslash = word ^ ('\\' * kOnes);
  return (word | ((word - 0x20 * kOnes) & ~word) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

// The place of the first special byte among the eight of a word whose special_bits are
// `bits` (not zero).
std::size_t first_special(std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(bits)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(bits)) / 8;
  }
}

// Writes the escape of a byte below U+0020, a quotation mark or a backslash at `out`; its
// length.
std::size_t write_escape(unsigned char byte, char* out) {
  std::array<char, 6> buffer;
  const std::string_view escape = escape_of(byte, buffer);
  std::memcpy(out, escape.data(), escape.size());
  return escape.size();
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

// Writes the special byte at `text[pos]` (with the rest of its sequence beyond ASCII) as
// write_string does and moves `pos` past it: escaped below 0x80; a byte that starts no
// well-formed sequence as U+FFFD; a well-formed sequence as it is.
void write_special(std::string_view text, std::size_t& pos, Staging& staging) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    staging.advance(write_escape(byte, staging.at()));
    ++pos;
    return;
  }
  std::size_t next = pos;
  const char32_t c = text::next_scalar(text, next);
  if (c == text::kReplacementCharacter && next == pos + 1) {
    std::memcpy(staging.at(), "\xEF\xBF\xBD", 3);
    staging.advance(3);
  } else {
    std::memcpy(staging.at(), text.data() + pos, next - pos);
    staging.advance(next - pos);
  }
  pos = next;
}

// The literal of a long string, byte for byte what write_string gives: each word is copied
// ahead into the staging buffer whole, and only its part before the first special byte
// counts, so a run of plain bytes costs a copy of a word per eight bytes.
void append_long_string(std::string& out, std::string_view text) {
  out += '"';
  {
    Staging staging(out);
    std::size_t pos = 0;
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      std::memcpy(staging.at(), &word, sizeof word);
      const std::uint64_t bits = special_bits(word);
      if (bits == 0) {
        staging.advance(8);
        pos += 8;
        continue;
      }
      const std::size_t plain = first_special(bits);
      pos += plain;
      const char byte = text[pos];
      if (byte == '"' || byte == '\\') {
        // Nearly every special byte of a store: written here, right after its plain part.
        char* const escape = staging.at() + plain;
        escape[0] = '\\';
        escape[1] = byte;
        staging.advance(plain + 2);
        ++pos;
        continue;
      }
      staging.advance(plain);
      write_special(text, pos, staging);
    }
    while (pos < text.size()) {
      if (kSpecialBytes[static_cast<unsigned char>(text[pos])]) {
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

}  // namespace

void append_string(std::string& out, std::string_view text) {
  if (plain_end(text) == text.size()) {
    // Nearly every string: written in one step, without looking at its bytes again.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* const literal = out.data() + at;
    literal[0] = '"';
    std::memcpy(literal + 1, text.data(), text.size());
    literal[text.size() + 1] = '"';
    return;
  }
  if (text.size() >= kLongString) {
    append_long_string(out, text);
    return;
  }
  StringSink sink{out};
  write_string(sink, text);
}

void append_string_plain(std::string& out, std::string_view text) {
  StringSink sink{out};
  write_string(sink, text);
}

std::size_t string_size(std::string_view text) {
  if (plain_end(text) == text.size()) {
    return text.size() + 2;
  }
  SizeSink sink;
  write_string(sink, text);
  return sink.size;
}

void append_double(std::string& out, double number) {
  if (std::signbit(number)) {
    out += '-';
    number = -number;
  }
  if (number == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±x; take them apart into the digit
  // string and the decimal exponent of its first digit.
  std::array<char, 40> buffer;
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                 std::chars_format::scientific)
                       .ptr;
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  const char* exponent_start = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
  std::from_chars(exponent_start, exponent_text.data() + exponent_text.size(), exponent);

  if (number >= 1e-5 && number < 1e16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    const auto integral = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integral) {
      out += digits;
      out.append(integral - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integral);
      out += '.';
      out.append(digits, integral);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string format_double(double number) {
  std::string out;
  append_double(out, number);
  return out;
}

}  // namespace morvel_base::json
