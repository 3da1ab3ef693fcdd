#include "browser-bridge/src/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <chrono>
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
  pool->thread_count_ = threads;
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

namespace {

// Which pool stands in for the threads of an io_context: kept in the context itself.
class StandIns : public boost::asio::execution_context::service {
 public:
  using key_type = StandIns;
  static inline boost::asio::execution_context::id id;
  explicit StandIns(boost::asio::execution_context& owner, BlockingPool* pool = nullptr)
      : boost::asio::execution_context::service(owner), pool_(pool) {}
  BlockingPool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  BlockingPool* pool_;
};

}  // namespace

void BlockingPool::stand_in_for(boost::asio::io_context& io) {
  io_ = &io;
  // One thread always stays for the pool's own work.
  free_stand_ins_.store(thread_count_ > 1 ? thread_count_ - 1 : 0);
  boost::asio::make_service<StandIns>(io, this);
}

std::shared_ptr<BlockingPool::StandIn> BlockingPool::reserve_stand_in(
    boost::asio::execution_context& context, const boost::asio::thread_pool& pool) {
  if (!boost::asio::has_service<StandIns>(context)) {
    return nullptr;
  }
  BlockingPool* own = boost::asio::use_service<StandIns>(context).pool();
  if (own == nullptr || own != &pool || !own->io_->get_executor().running_in_this_thread()) {
    return nullptr;
  }
  unsigned free = own->free_stand_ins_.load();
  while (free > 0) {
    if (own->free_stand_ins_.compare_exchange_weak(free, free - 1)) {
      return std::make_shared<StandIn>(*own);
    }
  }
  return nullptr;
}

void BlockingPool::StandIn::begin() {
  boost::asio::post(pool_, [self = shared_from_this()] {
    // Runs the context's handlers one by one, looking between them (and every millisecond
    // when none comes) whether the work it stands in for is done.
    boost::asio::io_context& io = self->io();
    while (!self->done_.load() && !io.stopped()) {
      io.run_one_for(std::chrono::milliseconds(1));
    }
    // A context of one thread's hint wakes none of its sleeping threads for the work this
    // thread leaves queued, its reactor among it: a post from outside the context does.
    boost::asio::post(io, [] {});
  });
}

}  // namespace morvel_browser_bridge
