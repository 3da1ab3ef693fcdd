// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/blocking_pool.h"

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace morvel_browser_bridge {
namespace {

namespace asio = boost::asio;

// What one call on the pool gave back to its coroutine.
struct Outcome {
  std::optional<int> result;
  std::thread::id worked_on;
  bool resumed_on_strand = false;
};

// Runs `calls` one after another from a coroutine on a strand of `io`, run on the calling
// thread, as a connection does; each call sleeps `pause` and answers its index, or throws.
// The pool's thread lets go of the strand only after the coroutine went on, so `io` must
// outlive the pool's threads, as the web server's context outlives its pool.
std::vector<Outcome> run_calls(asio::io_context& io, asio::thread_pool& pool, int calls,
                               std::chrono::microseconds pause, bool throws) {
  auto strand = asio::make_strand(io);
  std::vector<Outcome> outcomes(static_cast<std::size_t>(calls));
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < calls; ++i) {
          Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
          std::function<int()> work = [i, pause, throws, &outcome] {
            outcome.worked_on = std::this_thread::get_id();
            std::this_thread::sleep_for(pause);
            if (throws) {
              throw std::runtime_error("kapot");
            }
            return i;
          };
          outcome.result = co_await run_on_pool(pool, std::move(work));
          outcome.resumed_on_strand = strand.running_in_this_thread();
        }
      },
      asio::detached);
  io.run();
  return outcomes;
}

TEST(RunOnPool, AnswersOnTheCallersStrandFromAThreadOfThePoolShortOrLongOrThrowing) {
  std::list<asio::io_context> contexts;  // Each run's, until both pools are joined.
  std::unique_ptr<BlockingPool> blocking = BlockingPool::start(2, "morvel-test-pool");
  ASSERT_TRUE(blocking);
  asio::thread_pool plain(2);
  // Shorter than the wait awake, and well beyond it (the coroutine then suspends).
  const std::vector<std::chrono::microseconds> pauses = {std::chrono::microseconds(0),
                                                         std::chrono::microseconds(20'000)};
  for (asio::thread_pool* pool : {static_cast<asio::thread_pool*>(blocking.get()), &plain}) {
    for (const std::chrono::microseconds pause : pauses) {
      for (const bool throws : {false, true}) {
        const std::vector<Outcome> outcomes =
            run_calls(contexts.emplace_back(), *pool, 20, pause, throws);
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          const Outcome& outcome = outcomes[i];
          if (throws) {
            EXPECT_FALSE(outcome.result.has_value()) << i;
          } else {
            EXPECT_EQ(outcome.result, std::optional<int>(static_cast<int>(i)));
          }
          EXPECT_NE(outcome.worked_on, std::thread::id());
          EXPECT_NE(outcome.worked_on, std::this_thread::get_id());
          EXPECT_TRUE(outcome.resumed_on_strand) << i;
        }
      }
    }
  }
  blocking->join();
}

TEST(RunOnPool, CallsFromManyCoroutinesAtOnceAllComeBack) {
  std::vector<asio::io_context> contexts(6);  // Each caller's, until the pool is joined.
  std::unique_ptr<BlockingPool> blocking = BlockingPool::start(3, "morvel-test-pool");
  ASSERT_TRUE(blocking);
  std::vector<std::thread> callers;
  std::vector<std::vector<Outcome>> outcomes(contexts.size());
  for (std::size_t caller = 0; caller < outcomes.size(); ++caller) {
    callers.emplace_back([&, caller] {
      outcomes[caller] = run_calls(contexts[caller], *blocking, 200,
                                   std::chrono::microseconds(caller % 2 == 0 ? 0 : 400), false);
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  for (const std::vector<Outcome>& of_caller : outcomes) {
    for (std::size_t i = 0; i < of_caller.size(); ++i) {
      EXPECT_EQ(of_caller[i].result, std::optional<int>(static_cast<int>(i)));
      EXPECT_TRUE(of_caller[i].resumed_on_strand);
    }
  }
  blocking->join();
}

}  // namespace
}  // namespace morvel_browser_bridge
