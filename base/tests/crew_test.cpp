#include "base/src/crew.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace morvel_base::threads {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Waits, up to kPatience, until `done` says so.
template <typename Done>
bool eventually(const Done& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Crew, EndedThreadsAreJoinedAtTheNextStartAndTheRestWhenItGoes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  std::atomic<bool> named{false};
  {
    Crew crew;
    ASSERT_TRUE(crew.start("morvel-crew-one", [&] { ++finished; }).has_value());
    // One that throws ends too, and counts as ended.
    ASSERT_TRUE(
        crew.start("morvel-crew-bad", [] { throw std::runtime_error("boom"); }).has_value());
    ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
    crew.reap();
    ASSERT_TRUE(eventually([&] {
      crew.reap();
      return crew.size() == 0;
    }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(crew.start("morvel-crew-wait",
                             [&] {
                               named = current_thread_name() == "morvel-crew-wai";
                               released.wait();
                               ++finished;
                             })
                      .has_value());
    }
    EXPECT_EQ(crew.size(), 3u);
    release.set_value();
  }
  // The crew went: every thread it kept has run to its end.
  EXPECT_EQ(finished.load(), 4);
  EXPECT_TRUE(named.load());
}

// An owner that its own crew's thread lets go of last.
struct Owner {
  std::atomic<bool>* gone;
  Crew crew;
  ~Owner() { gone->store(true); }
};

// A thread's cut is what makes a blocked body return: the crew's end calls it for a body that
// still runs, and never for one that has returned, whose cut (and what it holds) is gone by
// then.
TEST(Crew, EndCutsTheThreadsStillRunningAndDropsTheCutsOfThoseDone) {
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  auto unblock_once = std::make_shared<std::once_flag>();
  std::atomic<int> cuts{0};
  auto held = std::make_shared<int>(0);  // What the done thread's cut holds.
  std::atomic<bool> done{false};
  Crew crew;
  ASSERT_TRUE(crew.start(
                      "morvel-crew-wait", [unblocked] { unblocked.wait(); },
                      [&, unblock_once] {
                        ++cuts;
                        std::call_once(*unblock_once, [&] { unblock.set_value(); });
                      })
                  .has_value());
  ASSERT_TRUE(crew.start(
                      "morvel-crew-done", [&] { done = true; }, [&, held] { cuts += 100; })
                  .has_value());
  const std::weak_ptr<int> watched = held;
  held.reset();
  ASSERT_TRUE(eventually([&] { return done.load() && watched.expired(); }));
  crew.end();  // Returns only once the waiting body has been cut and joined.
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_EQ(crew.size(), 0u);
  // The crew serves on after its end.
  std::atomic<bool> again{false};
  ASSERT_TRUE(crew.start("morvel-crew-again", [&] { again = true; }).has_value());
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(Crew, AnOwnerFreedByItsOwnThreadDoesNotWaitForThatThread) {
  std::atomic<bool> gone{false};
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  ASSERT_TRUE(owner->crew
                  .start("morvel-crew-last",
                         [held = owner, going]() mutable {
                           going.wait();
                           held.reset();  // The last share: the crew goes from this thread.
                         })
                  .has_value());
  owner.reset();
  go.set_value();
  EXPECT_TRUE(eventually([&] { return gone.load(); }));
}

}  // namespace
}  // namespace morvel_base::threads
