// Whether this program was built with a sanitizer, for tests whose bounds or settings a
// sanitizer changes: its shadow memory and quarantine come on top of what the program holds,
// its allocator replaces the C library's, and its speed is not the program's.
//
//   if (morvel_test_support::kAddressSanitized) { GTEST_SKIP() << "..."; }
//   EXPECT_LE(gap, morvel_test_support::sanitized_time(std::chrono::milliseconds(250)));
#pragma once

#if defined(__has_feature)
#define MORVEL_HAS_FEATURE(name) __has_feature(name)
#else
#define MORVEL_HAS_FEATURE(name) 0
#endif

namespace morvel_test_support {

#if defined(__SANITIZE_ADDRESS__) || MORVEL_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || MORVEL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

// Built with either.
inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

// How many times slower than the plain build a sanitized one may run, for bounds that are a
// matter of speed: ThreadSanitizer's checks of every memory access cost the most.
inline constexpr int kSlowdown = kThreadSanitized ? 10 : kAddressSanitized ? 4 : 1;

// A bound of time in the plain build, stretched by kSlowdown.
template <typename Duration>
constexpr Duration sanitized_time(Duration plain) {
  return plain * kSlowdown;
}

}  // namespace morvel_test_support
