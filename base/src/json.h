// Strict JSON reading, the two text writers every record and store uses, and the store's
// comparisons. The value model is boost::json::value; integers (int64/uint64) and floats
// (double) stay apart, so 1 and 1.0 are different values. Every function is thread-safe. The
// arenas that parse_document and read_document_uncounted build in are json_memory.h's.
//
// Which reader: `parse` for everything small or short-lived (an action's body, a message, a
// settings file); `parse_document` for a large document read once and mostly kept by values
// that go their own ways (each value holds the arena); `read_document_uncounted` for a large
// document whose one owner keeps the arena and walks the whole tree anyway (the library file),
// with `refusal` for its sentence when the counts tell of a key given twice.
//
//   const boost::json::value body = TRY(json::parse(text, kMaxBody));
//   const std::string id_source = json::canonical_text(body);
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_base::json {

// Deepest nesting of arrays and objects that `parse` accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Reads one JSON document, with white space around it allowed. Refuses, with a neutral Dutch
// description that the caller usually replaces by its own sentence: text longer than
// `max_bytes` (checked before anything is parsed), invalid syntax or trailing content, a key
// given twice in one object at any depth, nesting deeper than kMaxDepth, invalid UTF-8, lone
// or misordered UTF-16 surrogates, and numbers beyond the range of a 64-bit float. Integers
// that fit int64 or uint64 read as integers; every other number reads as a double, except
// that "-0" reads as the integer 0. The tree is on the default resource.
Result<boost::json::value> parse(std::string_view text, std::size_t max_bytes);

// Reads like `parse`, into a CountedArena (json_memory.h) that every value of the tree holds
// on to: a large document that is read once and mostly kept costs a bump of a pointer per node
// to build, nothing to drop piece by piece, and one release per block when the last value that
// holds the arena goes. Once this returns, the arena passes every further request (a copy of
// one of its values, say) on to the default resource, so values from it may be copied, kept
// and destroyed on any thread.
Result<boost::json::value> parse_document(std::string_view text, std::size_t max_bytes);

// A tree read by read_document_uncounted, with the arena its values live in. The values do not
// hold the arena: `arena` does, and every copy of it. A value moved out of `root` (which leaves
// it in the arena) must go before the last copy of `arena`; a value copied from the tree, on
// any thread and at any time, is the copy's own and lives as long as it likes.
struct Document {
  std::shared_ptr<const void> arena;  // Declared first, so that it goes after `root`.
  boost::json::value root;
};

// A document read by read_document_uncounted, with the number of members the text gave its
// objects, all together.
struct UncountedDocument {
  Document document;
  std::size_t members = 0;
};
// Reads like `parse`, into a held arena (json_memory.h's HeldArenaLease) whose owner is
// `document.arena`, except that a key given twice in one object is not looked for: the tree
// keeps the last of such keys, and the text gave none exactly when the tree's objects hold
// `members` members together (count_members). For an owner that walks the whole tree anyway,
// spread over the cores, and counts there instead of in a walk of its own: it must compare the
// counts before it uses the tree, and answer refusal(text) when they differ. Building costs a
// bump of a pointer per node and no count of holders per value.
Result<UncountedDocument> read_document_uncounted(std::string_view text, std::size_t max_bytes);
// The members of every object in `root`, all together, leaving out those of `skipped` (a value
// inside `root`, or null) and of everything inside it.
std::size_t count_members(const boost::json::value& root,
                          const boost::json::value* skipped = nullptr);
// Why `parse` refuses `text`, in its sentence; an empty answer when it does not.
std::optional<std::string> refusal(std::string_view text, std::size_t max_bytes);

// Value equality of the revisioned store: same JSON type and equal content; integers are
// equal when both are non-negative or both negative with the same value (int64 5 equals
// uint64 5), floats by value; an integer never equals a float; objects ignore key order.
bool equal(const boost::json::value& a, const boost::json::value& b);

// Whether `a` and `b` are the same tree: the same kinds (int64 and uint64 apart), equal
// content, object members in the same order. Identical values give the same text from every
// writer, record_text included.
bool identical(const boost::json::value& a, const boost::json::value& b);

// Canonical compact text: no white space, object keys in ascending byte order at every
// depth, the system's string escapes and number format (see append_double). Equal values
// give byte-identical text on every device.
std::string canonical_text(const boost::json::value& value);
void append_canonical(std::string& out, const boost::json::value& value);

// The canonical text of `next` as a change from `base`, for a reader that still holds
// `base`: every non-empty object or array of `next` that is identical() to the one at the
// same place in `base` (the same object keys and array indices on the way down) is written as
// null, and its place goes to `same`. Walks each part of `next` once, more only where it
// differs from `base`; writes only what differs.
struct CanonicalDelta {
  std::string text;
  // JSON text of an array of places, each an array of the object keys (strings) and array
  // indices (integers) from the top: [[]] (and the text null) when every part of a
  // non-empty `next` is, [] when no part of `base` is used.
  std::string same;
};
CanonicalDelta canonical_delta(const boost::json::value& base, const boost::json::value& next);

// Compact text with object keys in insertion order: for records written straight to text
// in their declaration order. Strings and numbers are written as canonical_text writes them.
std::string record_text(const boost::json::value& value);
void append_record(std::string& out, const boost::json::value& value);

// A JSON string literal: quotation mark and backslash escaped; backspace, tab, line feed,
// form feed and carriage return as \b \t \n \f \r; the other characters below U+0020 as
// \u00XX in lower-case hexadecimal; everything else (the slash, U+007F and above) as is. A
// byte of `text` that starts no well-formed UTF-8 sequence is written as U+FFFD, so the
// strict reader always reads the literal back.
// Long strings (a library store inside a reply) are escaped a word at a time into a buffer of
// their own and appended in large pieces; the bytes are the same.
void append_string(std::string& out, std::string_view text);
// What append_string writes, by the plain writer of short strings whatever the length: a
// word at a time where no byte needs a look, otherwise byte by byte. The reference that the
// long strings' writer is checked against.
void append_string_plain(std::string& out, std::string_view text);
// The length in bytes of what append_string writes for `text`, without writing it.
std::size_t string_size(std::string_view text);

// The float format: the shortest digits that read back to the same double; plain notation
// for magnitudes in [0.00001, 10^16) with ".0" after integral values ("120.0", "0.5",
// "0.001234"), "0.0" for zero ("-0.0" for negative zero); otherwise exponent notation
// ("1e+16", "1.234e+33", "1.5e-7"). Precondition: `number` is finite.
void append_double(std::string& out, double number);
std::string format_double(double number);

}  // namespace morvel_base::json
