// What the C++ library of this Emscripten release lacks of C++20 and base and the show core
// use: the floating-point overloads of <charconv> and the binary searches of std::ranges.
// Given to every source of the WebAssembly build with -include, so that those sources compile
// unchanged. Same contracts as the standard's: correctly rounded reading, shortest round-trip
// writing in the "C" locale's forms; searches over a sized range with a projection.
#pragma once

#include <charconv>
#include <compare>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace morvel_libcxx_gaps {

// The first element of `range` (partitioned by `below`) for which `below` is false.
template <typename Range, typename Below>
constexpr auto partition_end(Range&& range, Below below) {
  auto first = std::begin(range);
  auto count = std::end(range) - first;
  while (count > 0) {
    const auto half = count / 2;
    const auto middle = first + half;
    if (below(*middle)) {
      first = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

}  // namespace morvel_libcxx_gaps

namespace std {

from_chars_result from_chars(const char* first, const char* last, double& value,
                             chars_format format = chars_format::general);
from_chars_result from_chars(const char* first, const char* last, float& value,
                             chars_format format = chars_format::general);
to_chars_result to_chars(char* first, char* last, double value);
to_chars_result to_chars(char* first, char* last, float value);
to_chars_result to_chars(char* first, char* last, double value, chars_format format);
to_chars_result to_chars(char* first, char* last, float value, chars_format format);

template <typename Char, typename Traits, typename Allocator>
constexpr std::strong_ordering operator<=>(
    const basic_string<Char, Traits, Allocator>& a,
    const basic_string<Char, Traits, Allocator>& b) noexcept {
  return a.compare(b) <=> 0;
}

template <typename Char, typename Traits>
constexpr std::strong_ordering operator<=>(basic_string_view<Char, Traits> a,
                                           basic_string_view<Char, Traits> b) noexcept {
  return a.compare(b) <=> 0;
}

namespace ranges {

template <typename Range, typename Value, typename Compare = std::ranges::less,
          typename Projection = std::identity>
constexpr auto lower_bound(Range&& range, const Value& value, Compare compare = {},
                           Projection projection = {}) {
  return morvel_libcxx_gaps::partition_end(range, [&](const auto& element) {
    return std::invoke(compare, std::invoke(projection, element), value);
  });
}

template <typename Range, typename Value, typename Compare = std::ranges::less,
          typename Projection = std::identity>
constexpr auto upper_bound(Range&& range, const Value& value, Compare compare = {},
                           Projection projection = {}) {
  return morvel_libcxx_gaps::partition_end(range, [&](const auto& element) {
    return !std::invoke(compare, value, std::invoke(projection, element));
  });
}

}  // namespace ranges
}  // namespace std
