/*
 * Polls on the calling thread against a steady clock; with a zero limit the loop is skipped and
 * the condition is tried just once.
 */
#include "test_support/eventually.h"

#include <thread>

namespace morvel_test_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace morvel_test_support
