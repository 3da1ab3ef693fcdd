#include "base/src/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace morvel_base::threads {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

TEST(Threads, OsNameKeepsTheFirstFifteenBytes) {
  struct Case {
    std::string_view name, os_name;
  };
  const Case cases[] = {
      {"", ""},
      {"morvel-output", "morvel-output"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-byte-nam", "sixteen-byte-na"},
      {"morvel-sample-download", "morvel-sample-d"},
      {"Spaces And CAPS stay", "Spaces And CAPS"},
      {"m\xc3\xa9lodie-speler-x", "m\xc3\xa9lodie-speler"},  // Counted in bytes,
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn\xc3"},      // even inside a character.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_thread_name(c.name), c.os_name);
  }
}

TEST(Threads, StartedThreadCarriesItsNameFromTheStart) {
  for (const std::string name : {"morvel-output", "morvel-sample-download"}) {
    SCOPED_TRACE(name);
    std::promise<std::string> seen;
    std::future<std::string> future = seen.get_future();
    std::jthread thread = start_thread(name, [&seen] { seen.set_value(current_thread_name()); });
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), os_thread_name(name));
  }
}

TEST(Threads, StopRequestReachesTheBody) {
  std::mutex mutex;
  std::condition_variable_any wake;
  bool started = false;
  bool stopped = false;
  std::jthread thread = start_thread("morvel-waiter", [&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    started = true;
    wake.notify_all();
    // Returns only once the stop is requested.
    wake.wait(lock, stop, [] { return false; });
    stopped = stop.stop_requested();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(wake.wait_for(lock, kPatience, [&] { return started; }));
  }
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(stopped);
}

// An owner freed on its own thread: joining there would end the program.
TEST(Threads, EndThreadJoinsFromOutsideAndLetsAThreadEndingItselfRunOut) {
  struct Owner {
    ~Owner() { end_thread(thread); }
    std::jthread thread;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<bool> ended_itself;
  std::promise<void> go;
  owner->thread = start_thread(
      "morvel-owner",
      [&ended_itself, owned = owner, ready = go.get_future()](std::stop_token stop) mutable {
        ready.wait();
        owned.reset();  // The last share: the owner goes here, on its own thread.
        ended_itself.set_value(stop.stop_requested());
      });
  std::future<bool> answer = ended_itself.get_future();
  owner.reset();
  go.set_value();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(answer.get());

  bool stopped = false;
  std::jthread outside = start_thread("morvel-waiter", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(1ms);
    }
    stopped = true;
  });
  end_thread(outside);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(outside.joinable());
}

// Owners let go of from their own threads while the program ends: what was handed over to
// the reaper by then is joined, what comes later runs out by itself, and the program ends as
// it should, without waiting for ever or touching a reaper already gone.
TEST(ThreadsDeathTest, ThreadsEndingThemselvesAsTheProgramEndsLetItEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each a program of its own: the race with its end falls differently every time.
  for (int run = 0; run < 8; ++run) {
    EXPECT_EXIT(
        {
          struct Owner {
            ~Owner() { end_thread(thread); }
            std::jthread thread;
          };
          std::promise<void> go;
          std::shared_future<void> going = go.get_future().share();
          for (int i = 0; i < 16; ++i) {
            auto owner = std::make_shared<Owner>();
            owner->thread =
                start_thread("morvel-late", [owned = owner, going](std::stop_token) mutable {
                  going.wait();
                  owned.reset();  // The last share: the owner goes on its own thread.
                });
          }
          go.set_value();
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
}

// The system's own limit, in a child of its own: once no thread can be had, the fallible
// starter answers a failure without running the body, and the program goes on serving.
TEST(ThreadsDeathTest, AThreadTheSystemWillNotGiveIsAFailureNotTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto limited = []() -> int {
    // The limit counts the processes of the real user and spares root: the child gives up
    // root first, where it has it.
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) {
      return 2;
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
      return 3;
    }
    bool ran = false;
    const Result<std::jthread> refused = try_start_thread("morvel-worker", [&ran] { ran = true; });
    if (refused.has_value() || ran) {
      return 4;
    }
    std::fprintf(stderr, "%s\n", refused.error().c_str());
    return 0;  // Still here to say so.
  };
  // Ended without the exit handlers: a leak checker's own thread could not start either.
  EXPECT_EXIT(std::_Exit(limited()), testing::ExitedWithCode(0), "Taak kon niet starten");
}

TEST(ThreadsDeathTest, ARefusedNameFailsOnlyThatThreadWhileTheRefusalLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    const ScopedThreadRefusal outer("morvel-refused");
    { const ScopedThreadRefusal inner("morvel-refused"); }
    bool ran = false;
    const Result<std::jthread> refused = try_start_thread("morvel-refused", [&ran] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Taak kon niet starten");
    EXPECT_FALSE(ran);
    Result<std::jthread> other = try_start_thread("morvel-other", [&ran] { ran = true; });
    ASSERT_TRUE(other.has_value()) << other.error();
    other->join();
    EXPECT_TRUE(ran);
    // The starter that cannot fail ends the program, as when the system refuses.
    EXPECT_DEATH((void)start_thread("morvel-refused", [] {}),
                 "thread \"morvel-refused\" could not be started");
  }
  std::promise<void> started;
  Result<std::jthread> again =
      try_start_thread("morvel-refused", [&started] { started.set_value(); });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(started.get_future().wait_for(kPatience), std::future_status::ready);
}

// An owner freed on its own thread while the reaper cannot start: the thread runs out by
// itself and the program goes on.
TEST(ThreadsDeathTest, AThreadEndingItselfRunsOutAloneWhenNoReaperCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto without_reaper = []() -> int {
    const ScopedThreadRefusal no_reaper("morvel-reaper");
    struct Owner {
      ~Owner() { end_thread(thread); }
      std::jthread thread;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> go;
    // Shared: the thread that sets it may still be inside set_value() when the wait ends.
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> ended = gone->get_future();
    owner->thread = start_thread(
        "morvel-owner", [owned = owner, ready = go.get_future(), gone](std::stop_token) mutable {
          ready.wait();
          owned.reset();  // The last share: the owner goes here, on its own thread.
          gone->set_value();
        });
    owner.reset();
    go.set_value();
    if (ended.wait_for(kPatience) != std::future_status::ready) {
      return 2;
    }
    std::fprintf(stderr, "ran out\n");
    return 0;
  };
  EXPECT_EXIT(std::exit(without_reaper()), testing::ExitedWithCode(0), "ran out");
}

TEST(Threads, EscapingExceptionEndsTheThreadWithItsNameOnStandardError) {
  testing::internal::CaptureStderr();
  {
    std::jthread thread = start_thread(
        "morvel-broken-worker", [](std::stop_token) { throw std::runtime_error("disk gone"); });
  }  // Joins: the thread ended instead of taking the process down.
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("morvel-broken-worker"), std::string::npos) << written;
  EXPECT_NE(written.find("disk gone"), std::string::npos) << written;
}

TEST(Threads, RunWithStackWaitsForANamedThreadWithThatStack) {
  constexpr std::size_t kStack = 16 * 1024 * 1024;  // Twice the usual default.
  std::string name;
  std::size_t stack = 0;
  const Result<void> ran = run_with_stack("morvel-context", kStack, [&] {
    name = current_thread_name();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(name, "morvel-context");  // Set before the body ran, read after it ended.
  EXPECT_GE(stack, kStack);

  testing::internal::CaptureStderr();
  const Result<void> thrown = run_with_stack("morvel-broken-context", kStack,
                                             [] { throw std::runtime_error("assets gone"); });
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(thrown.has_value());  // The thread ran; what it leaves behind tells the rest.
  EXPECT_NE(written.find("assets gone"), std::string::npos) << written;
}

TEST(Threads, RunWithStackRefusesAStackTooSmallWithTheSystemsText) {
  bool ran = false;
  const Result<void> refused = run_with_stack("morvel-tiny", 1, [&ran] { ran = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morvel_base::threads
