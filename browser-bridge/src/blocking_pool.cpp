#include "browser-bridge/src/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/src/threads.h"

namespace morvel_browser_bridge {

boost::asio::execution_context::id detail::PoolMark::id;

std::unique_ptr<BlockingPool> BlockingPool::start(unsigned threads, const std::string& name) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool());
  boost::asio::add_service(*pool, new detail::PoolMark(*pool, pool.get()));
  // Each new thread is known to have joined the pool once it runs a task while every earlier
  // thread is held in one: so the threads join one after another, never at once. The hold is
  // shared with the tasks, which may still be leaving it when this returns.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned holding = 0;  // Guarded by mutex.
    bool release = false;  // Guarded by mutex.
  };
  const auto shared = std::make_shared<Hold>();
  bool started = true;
  pool->threads_.reserve(threads);
  for (unsigned i = 0; started && i < threads; ++i) {
    auto thread =
        morvel_base::threads::try_start_thread(name, [raw = pool.get()] { raw->attach(); });
    if (!thread) {
      started = false;
      break;
    }
    pool->threads_.push_back(std::move(*thread));
    boost::asio::post(*pool, [shared] {
      std::unique_lock lock(shared->mutex);
      ++shared->holding;
      shared->changed.notify_all();
      shared->changed.wait(lock, [&] { return shared->release; });
    });
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->holding == i + 1; });
  }
  {
    const std::lock_guard lock(shared->mutex);
    shared->release = true;
  }
  shared->changed.notify_all();
  if (!started) {
    return nullptr;  // Its destructor stops and joins the threads that did start.
  }
  return pool;
}

BlockingPool::~BlockingPool() {
  {
    const std::lock_guard lock(waiting_mutex_);
    ending_ = true;
  }
  stop();
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void BlockingPool::join() {
  {
    const std::lock_guard lock(waiting_mutex_);
    ending_ = true;
  }
  wait();  // Lets the threads end once the queue is empty.
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

int BlockingPool::run(std::unique_ptr<PoolTask> task) {
  const int cpu = hand_over(task);
  if (!task) {
    return cpu;  // Handed over.
  }
  boost::asio::post(*this, [this, task = std::move(task)]() mutable {
    task->run();
    const int waiter_cpu = task->waiter_cpu;
    task.reset();
    stay_warm(waiter_cpu);
  });
  return -1;
}

int BlockingPool::hand_over(std::unique_ptr<PoolTask>& task) {
  const std::lock_guard lock(waiting_mutex_);
  if (ending_ || waiting_.empty()) {
    return -1;
  }
  // The thread that waited least: the one most likely still on its processor.
  Waiter* const waiter = waiting_.back();
  waiting_.pop_back();
  const int cpu = waiter->cpu;
  waiter->task.store(task.release(), std::memory_order_release);
  return cpu;
}

void BlockingPool::stay_warm(int waiter_cpu) {
  Waiter waiter;
  for (;;) {
    waiter.cpu = ::sched_getcpu();
    {
      const std::lock_guard lock(waiting_mutex_);
      if (ending_) {
        return;
      }
      waiting_.push_back(&waiter);
    }
    // The caller of the task just run takes its result on its own processor: a spin there
    // would hold it off.
    const bool handed =
        wait_awake([&waiter] { return waiter.task.load(std::memory_order_acquire) != nullptr; },
                   kWarm, waiter_cpu);
    if (!handed) {
      const std::lock_guard lock(waiting_mutex_);
      const auto found = std::find(waiting_.begin(), waiting_.end(), &waiter);
      if (found != waiting_.end()) {
        waiting_.erase(found);
        return;  // Back to sleep among the pool's threads.
      }
      // Taken meanwhile: hand_over stored the task under the lock, so it is there now.
    }
    std::unique_ptr<PoolTask> task(waiter.task.exchange(nullptr, std::memory_order_acquire));
    task->run();
    waiter_cpu = task->waiter_cpu;
  }
}

bool wait_awake(const std::function<bool()>& ready, std::chrono::steady_clock::duration limit,
                int other_cpu) {
  using Clock = std::chrono::steady_clock;
  // Spinning this long costs less than the sleep and wake-up it saves; after it, the
  // processor goes to whoever else wants it between the looks.
  constexpr auto kSpin = std::chrono::microseconds(20);
  const Clock::time_point start = Clock::now();
  const bool spin = other_cpu < 0 || other_cpu != ::sched_getcpu();
  for (;;) {
    if (ready()) {
      return true;
    }
    const Clock::duration waited = Clock::now() - start;
    if (waited >= limit) {
      return ready();
    }
    if (spin && waited < kSpin) {
#if defined(__x86_64__) || defined(__i386__)
      for (int i = 0; i < 16; ++i) {
        __builtin_ia32_pause();
      }
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace morvel_browser_bridge
