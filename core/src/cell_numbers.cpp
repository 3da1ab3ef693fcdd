#include "core/src/cell_numbers.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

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

// Far beyond the exponent of any floating-point type, and of any number of digits a text can
// hold: where an exponent is larger, its size no longer changes the answer.
constexpr std::int64_t kExponentCap = 1'000'000'000;

// A number split from its sign: "-" gives `negative`, "+" is dropped.
struct Signed {
  bool negative = false;
  std::string_view rest;
};

Signed take_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    return {text.front() == '-', text.substr(1)};
  }
  return {false, text};
}

bool is_nan_payload_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_nan(std::string_view rest, NanForm form) {
  if (form == NanForm::Bare || rest.size() <= 3) {
    return morvel_base::text::ascii_iequal(rest, "nan");
  }
  const std::string_view payload = rest.substr(3);
  return morvel_base::text::ascii_iequal(rest.substr(0, 3), "nan") && payload.front() == '(' &&
         payload.back() == ')' && payload.size() >= 2 &&
         std::all_of(payload.begin() + 1, payload.end() - 1, is_nan_payload_char);
}

// The value of the spellings of infinity and NaN; nothing for other texts.
template <typename Float>
std::optional<Float> spelled_value(const Signed& number, NanForm nan) {
  using morvel_base::text::ascii_iequal;
  if (ascii_iequal(number.rest, "inf") || ascii_iequal(number.rest, "infinity")) {
    return number.negative ? -std::numeric_limits<Float>::infinity()
                           : std::numeric_limits<Float>::infinity();
  }
  if (is_nan(number.rest, nan)) {
    const bool negative = number.negative && nan == NanForm::WithPayload;
    return negative ? -std::numeric_limits<Float>::quiet_NaN()
                    : std::numeric_limits<Float>::quiet_NaN();
  }
  return std::nullopt;
}

// The decimal exponent of the first significant digit of `digits`, an unsigned decimal with
// an optional fraction (at least one digit in all) and an optional exponent: 123 gives 2, 0.5
// gives -1, 5e3 gives 3, zero gives 0. Nothing when the text has any other form. It tells
// overflow from underflow when a conversion is out of range.
std::optional<std::int64_t> leading_exponent(std::string_view digits) {
  std::size_t pos = 0;
  std::size_t count = 0;  // Digits of the integer and the fraction.
  std::int64_t lead = 0;  // Exponent of the first non-zero digit.
  bool significant = false;
  for (; pos < digits.size() && is_ascii_digit(digits[pos]); ++pos, ++count) {
    significant = significant || digits[pos] != '0';
    lead += significant ? 1 : 0;
  }
  lead -= significant ? 1 : 0;
  if (pos < digits.size() && digits[pos] == '.') {
    for (++pos; pos < digits.size() && is_ascii_digit(digits[pos]); ++pos, ++count) {
      if (!significant) {
        significant = digits[pos] != '0';
        lead -= 1;
      }
    }
  }
  if (count == 0) {
    return std::nullopt;
  }
  lead = significant ? lead : 0;
  if (pos < digits.size() && (digits[pos] == 'e' || digits[pos] == 'E')) {
    ++pos;
    const bool negative = pos < digits.size() && digits[pos] == '-';
    pos += pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-') ? 1 : 0;
    const std::size_t exponent_start = pos;
    std::int64_t exponent = 0;
    for (; pos < digits.size() && is_ascii_digit(digits[pos]); ++pos) {
      exponent = std::min(kExponentCap, exponent * 10 + (digits[pos] - '0'));
    }
    if (pos == exponent_start) {
      return std::nullopt;
    }
    lead += negative ? -exponent : exponent;
  }
  if (pos != digits.size()) {
    return std::nullopt;
  }
  return lead;
}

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

template <typename Float>
std::optional<Float> decimal(std::string_view text, NanForm nan) {
  const Signed number = take_sign(text);
  if (const std::optional<Float> spelled = spelled_value<Float>(number, nan)) {
    return spelled;
  }
  const std::optional<std::int64_t> lead = leading_exponent(number.rest);
  if (!lead.has_value()) {
    return std::nullopt;
  }
  const char* const last = number.rest.data() + number.rest.size();
  Float value = 0;
  const auto [end, error] =
      std::from_chars(number.rest.data(), last, value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    value = *lead >= 0 ? std::numeric_limits<Float>::infinity() : Float{0};
  } else if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  return number.negative ? -value : value;
}

template std::optional<float> decimal<float>(std::string_view text, NanForm nan);
template std::optional<double> decimal<double>(std::string_view text, NanForm nan);

}  // namespace morvel_show_core::cell_numbers
