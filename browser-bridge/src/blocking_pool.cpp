#include "browser-bridge/src/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "base/src/threads.h"

namespace morvel_browser_bridge {

std::unique_ptr<BlockingPool> BlockingPool::start(unsigned threads, const std::string& name) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool());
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
  stop();
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

void BlockingPool::join() {
  wait();  // Lets the threads end once the queue is empty.
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace morvel_browser_bridge
