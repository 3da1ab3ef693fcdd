// Whether this program was built with a sanitizer, for tests whose bounds or settings a
// sanitizer changes: its shadow memory and quarantine come on top of what the program holds,
// its allocator replaces the C library's, and its speed is not the program's.
//
//   if (morvel_test_support::kAddressSanitized) { GTEST_SKIP() << "..."; }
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

}  // namespace morvel_test_support
