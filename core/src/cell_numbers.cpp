#include "core/src/cell_numbers.h"

#include <algorithm>
#include <limits>

#include "base/src/text.h"

namespace morvel_show_core::cell_numbers {
namespace {

using morvel_base::Error;

constexpr std::string_view kTooLarge = "Getal te groot";
constexpr std::string_view kByteOutOfRange = "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
constexpr std::string_view kBadDuration = "Ongeldige duur in bron";

// Three hours: the longest duration an imported cell may give.
constexpr std::int64_t kMaxSeconds = 10'800;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::int64_t> first_integer(std::string_view text) {
  const auto start = std::find_if(text.begin(), text.end(), is_ascii_digit);
  if (start == text.end()) {
    return std::int64_t{0};
  }
  std::int64_t value = 0;
  for (auto it = start; it != text.end() && is_ascii_digit(*it); ++it) {
    const int digit = *it - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return Error(kTooLarge);
    }
    value = value * 10 + digit;
  }
  const bool negative = start != text.begin() && *(start - 1) == '-';
  return negative ? -value : value;
}

Result<std::optional<std::uint8_t>> optional_byte(std::string_view text) {
  if (morvel_base::text::trim(text).empty()) {
    return std::optional<std::uint8_t>();
  }
  const std::int64_t value = TRY(first_integer(text));
  if (value < 0 || value > 127) {
    return Error(kByteOutOfRange);
  }
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(value));
}

Result<std::uint16_t> seconds(std::string_view text, std::uint16_t fallback) {
  if (text.empty()) {
    return fallback;
  }
  const std::int64_t value = TRY(first_integer(text));
  if (value < 0 || value > kMaxSeconds) {
    return Error(kBadDuration);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> positive_seconds(std::string_view text, std::uint16_t fallback) {
  const std::uint16_t value = TRY(seconds(morvel_base::text::trim(text), fallback));
  return value == 0 ? fallback : value;
}

}  // namespace morvel_show_core::cell_numbers
