/*
 * Checks a job queue that numbers jobs from 0 in order of submission and gives each result back by
 * its number. Helper threads run the jobs, but a waiting thread runs a job itself when no helper
 * has started it. Sleeps and promises steer which thread gets to what, and when.
 */
#include "network/src/ordered_jobs.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_network::ordered_jobs {
namespace {

using morvel_base::Error;

TEST(OrderedJobs, ResultsComeBackByNumberWhateverOrderTheyEndIn) {
  OrderedJobs jobs(3, "ordered-test");
  std::vector<std::size_t> numbers;
  for (int i = 0; i < 12; ++i) {
    numbers.push_back(jobs.submit([i]() -> Result<void> {
      // Sleeps of 0, 3, 2 and 1 ms in turn make the jobs end out of order.
      std::this_thread::sleep_for(std::chrono::milliseconds((12 - i) % 4));
      if (i % 5 == 3) {
        return Error("fout " + std::to_string(i));
      }
      return {};
    }));
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(numbers[static_cast<std::size_t>(i)], static_cast<std::size_t>(i));
    const Result<void> result = jobs.wait(numbers[static_cast<std::size_t>(i)]);
    if (i % 5 == 3) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "fout " + std::to_string(i));
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST(OrderedJobs, AJobNoHelperHasStartedRunsOnTheWaitingThread) {
  OrderedJobs jobs(1, "ordered-test");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::size_t busy = jobs.submit([&started, released]() -> Result<void> {
    started.set_value();
    released.wait();
    return {};
  });
  started.get_future().wait();  // The one helper is taken.
  std::thread::id ran_on;
  const std::size_t next = jobs.submit([&ran_on]() -> Result<void> {
    ran_on = std::this_thread::get_id();
    return {};
  });
  // release is set only below, so this would hang if the wait relied on the one helper.
  EXPECT_TRUE(jobs.wait(next).has_value());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  release.set_value();
  EXPECT_TRUE(jobs.wait(busy).has_value());
}

}  // namespace
}  // namespace morvel_network::ordered_jobs
