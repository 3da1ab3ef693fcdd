#include "base/src/crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
