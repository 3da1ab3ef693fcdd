// Lenient readers of the numbers in text cells that other apps export (BandHelper's rows,
// song fields carried over from them): a number is whatever digits a cell holds, wherever
// they stand. Pure functions; no state.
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

}  // namespace morvel_show_core::cell_numbers
