// Waiting in tests for what another thread or process does: the condition is checked every
// `step` until it holds or `limit` has passed, and once more at the end.
//
//   EXPECT_TRUE(morvel_test_support::eventually([&] { return heard.size() == 2; }));
#pragma once

#include <chrono>
#include <functional>

namespace morvel_test_support {

// Whether `condition` held within `limit`. Generous by default: a test that passes waits
// only as long as its condition takes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace morvel_test_support
