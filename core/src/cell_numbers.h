// Readers of the numbers written as text: lenient ones for the cells that other apps export
// (BandHelper's rows, song fields carried over from them), where a number is whatever digits
// a cell holds, wherever they stand; and one decimal float reader for typed-in and exported
// floats. Pure functions; no state.
//
//   const std::optional<std::uint8_t> program = TRY(cell_numbers::optional_byte(cell));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/src/result.h"

namespace morvel_show_core::cell_numbers {

using morvel_base::Result;

// The first whole number written in `text`: the first run of ASCII digits, negated when a
// "-" stands right before it; 0 without digits; "Getal te groot" beyond the 64-bit range.
Result<std::int64_t> first_integer(std::string_view text);
// None for a blank text, else first_integer(), which must lie in 0..127 ("De MIDI-bronwaarde
// moet tussen 0 en 127 liggen.").
Result<std::optional<std::uint8_t>> optional_byte(std::string_view text);
// `fallback` for an empty text (nothing trimmed), else first_integer() in 0..10800
// ("Ongeldige duur in bron").
Result<std::uint16_t> seconds(std::string_view text, std::uint16_t fallback);
// seconds() of the trimmed text, with a result of 0 replaced by `fallback`.
Result<std::uint16_t> positive_seconds(std::string_view text, std::uint16_t fallback);

// How a decimal float reader takes "nan" (any case, after the optional sign).
enum class NanForm {
  // The bare word only; the result is a positive quiet NaN whatever the sign.
  Bare,
  // As the C library reads it: the sign is kept and "(" letters, digits or "_" ")" may follow.
  WithPayload,
};

// A decimal float written as text (typed into a smart-list rule, exported in an OSC argument):
// an optional "+" or "-", then "inf" or "infinity" in any case, "nan" as `nan` says, or digits
// with an optional fraction (at least one digit in all) and an optional exponent. No white
// space. The nearest `Float`; beyond its range an infinity, below it zero, both with the
// number's sign. Nothing for any other text. For float and double.
template <typename Float>
std::optional<Float> decimal(std::string_view text, NanForm nan);

}  // namespace morvel_show_core::cell_numbers
