// Unicode text helpers over UTF-8: well-formedness, scalar counting, the control-character rule,
// White_Space trimming, full lower-casing, ASCII hex digits, splitting at a separator.
// Classification comes from tables generated at build time from the Unicode Character Database,
// never from the locale or the platform, so desktop and WebAssembly builds give byte-identical
// results. Owns no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_base::text {

// Every function here is pure and thread-safe. Texts are UTF-8; texts in this system come from
// the strict JSON reader and are valid, but invalid input is still safe: each byte that does
// not start a well-formed sequence (stray continuation byte, truncated or overlong sequence,
// surrogate, beyond U+10FFFF) counts as one U+FFFD REPLACEMENT CHARACTER.

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the scalar value that starts at `text[pos]` and moves `pos` past it; a bad byte
// yields kReplacementCharacter and moves `pos` by one. Precondition: pos < text.size().
//
//   for (std::size_t pos = 0; pos < text.size();) {
//     const char32_t c = next_scalar(text, pos);
//     ...
//   }
char32_t next_scalar(std::string_view text, std::size_t& pos);

// All scalar values of `text`, bad bytes as kReplacementCharacter.
std::u32string decode(std::string_view text);

// Appends the UTF-8 form of `c` to `out`. A surrogate or a value beyond U+10FFFF is no scalar
// value and is appended as kReplacementCharacter.
void append_utf8(std::string& out, char32_t c);

// The UTF-8 form of `scalars`, each as append_utf8 writes it.
std::string encode(std::u32string_view scalars);

// Whether `bytes` are well-formed UTF-8 throughout: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing beyond U+10FFFF. A U+FFFD written in the text is
// well-formed.
bool is_utf8(std::string_view bytes);

// The length of `text` in characters: its number of scalar values.
std::size_t scalar_count(std::string_view text);

// The system's control characters: U+0000 to U+001F and U+007F to U+009F, both inclusive.
bool is_control(char32_t c);

// Whether `text` holds any control character.
bool has_control(std::string_view text);

// The controls a multi-line text may hold: tab, line feed and carriage return.
inline constexpr std::u32string_view kMultiLineControls = U"\t\n\r";

// Whether `text` holds a control character that is not in `allowed` (for multi-line texts,
// kMultiLineControls).
bool has_control_except(std::string_view text, std::u32string_view allowed);

// The Unicode White_Space property (PropList.txt), as Rust's char::is_whitespace.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends / the start / the end, like Rust's str::trim,
// str::trim_start and str::trim_end. The result is a view into `text`. A bad byte is not
// White_Space, so trimming stops there.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The full lowercase form of `text`, exactly as Rust's str::to_lowercase: each character's full
// lowercase mapping (UnicodeData.txt, overridden by the unconditional lines of SpecialCasing.txt,
// so U+0130 becomes "i\u0307"), no language-specific rules, and Final_Sigma: U+03A3 becomes
// U+03C2 after a Cased character and not before one (Case_Ignorable characters skipped on both
// sides), else U+03C3. Valid text in which no character has a lowercase mapping comes back
// byte for byte; bad bytes come back as U+FFFD, so the result is always valid UTF-8.
std::string to_lower(std::string_view text);

// The ASCII letters of `c` / `text` in lower case, every other byte as it is: for names that
// protocols compare without regard to case (URL schemes and hosts, iCalendar names, "inf").
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

// The pieces of `text` between the `separator`s, in order, as views into `text`: empty pieces
// included and nothing trimmed, so "a,,b" gives "a", "" and "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// The same pieces one at a time, for a walk that may stop early and needs no list: the piece
// that starts at `pos`, with `pos` moved past the separator after it, or to npos after the
// last piece. Precondition: pos <= text.size().
//
//   for (std::size_t pos = 0; pos != std::string_view::npos;) {
//     const std::string_view piece = next_piece(text, ',', pos);
//     ...
//   }
std::string_view next_piece(std::string_view text, char separator, std::size_t& pos);

// The value (0 to 15) of the ASCII hexadecimal digit `c`, either case; nothing for any other
// character.
std::optional<std::uint8_t> hex_digit(char c);

// `bytes` as lower-case hexadecimal, two characters per byte, no separators.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// The number written by the `count` ASCII digits at `text[pos]` (fixed-width date and time
// fields); nothing when one of them is no digit or the text ends before them. `count` at most 9.
std::optional<int> fixed_digits(std::string_view text, std::size_t pos, std::size_t count);

}  // namespace morvel_base::text
