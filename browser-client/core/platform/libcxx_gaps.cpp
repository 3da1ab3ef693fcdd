// The floating-point <charconv> of libcxx_gaps.h: reading through strtod/strtof (correctly rounded
// in this C library) over exactly the characters the standard's grammar takes, writing the shortest
// digits that read back as the same value.
#include "browser-client/core/platform/libcxx_gaps.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Compares against ASCII directly, so the result does not depend on the C locale and a negative
// char is fine, which std::isdigit does not allow.
bool digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the input to lower case, so `word` must already be lower case. The length check comes
// first and keeps the loop from reading at or past `last`.
bool starts_with_word(const char* at, const char* last, const char* word) {
  const std::size_t size = std::strlen(word);
  if (static_cast<std::size_t>(last - at) < size) {
    return false;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const char c = at[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[i]) {
      return false;
    }
  }
  return true;
}

// Where the number the standard's grammar reads from `first` ends; `first` when there is none.
const char* number_end(const char* first, const char* last, std::chars_format format) {
  const char* at = first;
  // Only a minus is taken as a sign. "+1" finds no digits further down and so counts as no number.
  if (at != last && *at == '-') {
    ++at;
  }
  // The longer word has to be tried first: "inf" also matches the start of "infinity" and would
  // end the number after three letters.
  if (starts_with_word(at, last, "infinity")) {
    return at + 8;
  }
  if (starts_with_word(at, last, "inf")) {
    return at + 3;
  }
  if (starts_with_word(at, last, "nan")) {
    at += 3;
    if (at != last && *at == '(') {
      // The parenthesised part belongs to the number only when it is closed: "nan(12)" is taken
      // whole, "nan(12" ends right after "nan".
      const char* close = at + 1;
      while (close != last && (digit(*close) || *close == '_' || (*close >= 'a' && *close <= 'z') ||
                               (*close >= 'A' && *close <= 'Z'))) {
        ++close;
      }
      if (close != last && *close == ')') {
        at = close + 1;
      }
    }
    return at;
  }
  // Counts digits on both sides of the point together, so "5." and ".5" are numbers while "." and
  // "-" are not.
  std::size_t digits = 0;
  while (at != last && digit(*at)) {
    ++at;
    ++digits;
  }
  if (at != last && *at == '.') {
    ++at;
    while (at != last && digit(*at)) {
      ++at;
      ++digits;
    }
  }
  if (digits == 0) {
    return first;
  }
  const bool fixed_only = format == std::chars_format::fixed;
  if (!fixed_only && at != last && (*at == 'e' || *at == 'E')) {
    // `at` stays before the 'e' until a digit of the exponent is seen, so in general format "1e+"
    // ends after the "1".
    const char* exponent = at + 1;
    if (exponent != last && (*exponent == '+' || *exponent == '-')) {
      ++exponent;
    }
    if (exponent != last && digit(*exponent)) {
      while (exponent != last && digit(*exponent)) {
        ++exponent;
      }
      return exponent;
    }
  }
  // Reached without a complete exponent, which the scientific format requires.
  return format == std::chars_format::scientific ? first : at;
}

template <typename Float>
std::from_chars_result read(const char* first, const char* last, Float& value,
                            std::chars_format format) {
  const char* end = number_end(first, last, format);
  if (end == first) {
    return {first, std::errc::invalid_argument};
  }
  // The copy ends the text with a null and hides what follows from strtod, which accepts more than
  // this grammar: of "0x10" it sees just "0".
  const std::string text(first, end);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  char* stop = nullptr;
  const Float read_value = [&] {
    if constexpr (sizeof(Float) == sizeof(float)) {
      return std::strtof(text.c_str(), &stop);
    } else {
      return std::strtod(text.c_str(), &stop);
    }
  }();
  // `value` keeps its old contents here, while the returned pointer is already past the number.
  if (errno == ERANGE) {
    return {end, std::errc::result_out_of_range};
  }
  value = read_value;
  return {end, std::errc()};
}

// Parses in the precision of Float itself: "1e-01" gives back the float 0.1f, though as a double
// it differs from that float widened.
template <typename Float>
Float read_back(const char* text) {
  if constexpr (sizeof(Float) == sizeof(float)) {
    return std::strtof(text, nullptr);
  } else {
    return std::strtod(text, nullptr);
  }
}

// The shortest scientific digits of a finite, positive `value`: "d.ddde±xx".
template <typename Float>
std::string shortest_scientific(Float value) {
  char buffer[64];
  // Precision counts the digits after the point, so this tries 1 to 17 significant digits, and 17
  // are enough to identify a double.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, static_cast<double>(value));
    if (read_back<Float>(buffer) == value) {
      return buffer;
    }
  }
  std::snprintf(buffer, sizeof buffer, "%.16e", static_cast<double>(value));
  return buffer;
}

// `scientific` ("d.ddde±xx") written in fixed notation with the same digits.
std::string as_fixed(const std::string& scientific) {
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (scientific[i] != '.') {
      digits += scientific[i];
    }
  }
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent >= 0) {
    // Digits before the point: "1.25e+01" has two, giving "12.5"; "1.5e+03" has four, so "15" is
    // padded to "1500".
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      return digits + std::string(whole - digits.size(), '0');
    }
    return digits.substr(0, whole) + "." + digits.substr(whole);
  }
  // The zeros after the point number one less than the negative exponent: "1.5e-03" becomes "0." +
  // "00" + "15".
  return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

// A null `format` asks for whichever notation is shorter.
template <typename Float>
std::to_chars_result write(char* first, char* last, Float value, const std::chars_format* format) {
  std::string text;
  // signbit also sees the sign of negative zero, which `value < 0` would miss. From here on
  // `value` is without its sign, as shortest_scientific expects.
  if (std::signbit(value)) {
    text += '-';
    value = -value;
  }
  if (std::isnan(value)) {
    text += "nan";
  } else if (std::isinf(value)) {
    text += "inf";
  } else if (value == 0) {
    text += format != nullptr && *format == std::chars_format::scientific ? "0e+00" : "0";
  } else {
    const std::string scientific = shortest_scientific(value);
    const std::string fixed = as_fixed(scientific);
    if (format == nullptr) {
      // A tie goes to fixed: 10000 stays "10000", as long as "1e+04", but 100000 becomes "1e+05".
      text += fixed.size() <= scientific.size() ? fixed : scientific;
    } else if (*format == std::chars_format::fixed) {
      text += fixed;
    } else if (*format == std::chars_format::scientific) {
      text += scientific;
    } else {  // general: %g's choice of style, with the shortest digits.
      const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
      std::string chosen = exponent < -4 || exponent >= 17 ? scientific : fixed;
      text += chosen;
    }
  }
  // Checked before copying, so a buffer that is too small is left untouched. No terminating null
  // is written; the returned pointer marks the end.
  if (static_cast<std::size_t>(last - first) < text.size()) {
    return {last, std::errc::value_too_large};
  }
  std::memcpy(first, text.data(), text.size());
  return {first + text.size(), std::errc()};
}

}  // namespace

namespace std {

from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format format) {
  return read(first, last, value, format);
}
from_chars_result from_chars(const char* first, const char* last, float& value,
                             chars_format format) {
  return read(first, last, value, format);
}
to_chars_result to_chars(char* first, char* last, double value) {
  return write(first, last, value, nullptr);
}
to_chars_result to_chars(char* first, char* last, float value) {
  return write(first, last, value, nullptr);
}
to_chars_result to_chars(char* first, char* last, double value, chars_format format) {
  return write(first, last, value, &format);
}
to_chars_result to_chars(char* first, char* last, float value, chars_format format) {
  return write(first, last, value, &format);
}

}  // namespace std
