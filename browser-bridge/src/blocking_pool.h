// A pool for work that may block, whose threads start one by one. When one cannot start (a
// thread limit), those already running are stopped and joined and `start` answers null, where
// asio::thread_pool's own constructor would wait for ever on them.
//
// A thread that has just run a task of run_on_pool stays awake for a moment, and the next
// task is handed to it directly: a browser's requests come one after another, and the wake-up
// of a sleeping thread for each costs more than many a call itself.
//
//   std::unique_ptr<BlockingPool> pool = BlockingPool::start(4, "morvel-web-call");
//   if (!pool) { ... }                 // No thread for it.
//   boost::asio::post(*pool, work);    // It is an asio::thread_pool.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvel_browser_bridge {

// One task of run_on_pool, as the pool's threads run it.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  virtual void run() = 0;
  // The processor of the thread that waits for the task's end, where it waits awake; -1:
  // none known.
  int waiter_cpu = -1;
};

class BlockingPool : public boost::asio::thread_pool {
 public:
  // How long a thread that ran a task waits, awake, for the next one before it sleeps.
  static constexpr std::chrono::microseconds kWarm{500};

  // `threads` threads named `name`; null when one cannot start, with none left running.
  static std::unique_ptr<BlockingPool> start(unsigned threads, const std::string& name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the work already queued to its end, then joins the threads.
  void join();

  // Runs `task` on a thread of the pool: handed to one that waits awake, else queued. The
  // processor of the thread it was handed to; -1 when queued.
  int run(std::unique_ptr<PoolTask> task);

 private:
  // A thread waiting awake for a task.
  struct Waiter {
    std::atomic<PoolTask*> task{nullptr};
    int cpu = -1;  // Where it waits; set before it is listed.
  };

  BlockingPool() : boost::asio::thread_pool(0) {}
  // Gives `task` to a waiting thread; its processor, or -1 (the task kept) when none waits.
  int hand_over(std::unique_ptr<PoolTask>& task);
  // Called on a thread of the pool after a task whose waiter was on `waiter_cpu`: runs what
  // is handed to it until none comes for kWarm, then goes back to sleep among the others.
  void stay_warm(int waiter_cpu);

  std::vector<std::jthread> threads_;
  std::mutex waiting_mutex_;
  std::vector<Waiter*> waiting_;  // Guarded by waiting_mutex_; the latest last.
  bool ending_ = false;           // Guarded by waiting_mutex_: nothing more is handed over.
};

// Calls `ready` until it answers true or `limit` has passed; its last answer. Spins on the
// processor for the first microseconds and gives it to other threads after that; gives it
// from the start when `other_cpu` is this thread's own processor: the thread that makes
// `ready` true waits there for it, and a spin would only hold it off.
bool wait_awake(const std::function<bool()>& ready, std::chrono::steady_clock::duration limit,
                int other_cpu = -1);

// How long a connection waits awake for a call on the pool before it lets its thread go:
// a short call answers within it, and the connection goes on without a wake-up of its own.
inline constexpr std::chrono::microseconds kAwaitAwake{250};

namespace detail {

// Marks the asio::thread_pool of a BlockingPool, so that its warm threads are found from it.
class PoolMark final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit PoolMark(boost::asio::execution_context& context, BlockingPool* marked = nullptr)
      : boost::asio::execution_context::service(context), pool(marked) {}
  BlockingPool* const pool;  // Null on a plain pool.

 private:
  void shutdown() override {}
};

// What a call on the pool and its waiting coroutine share: the result, and once the
// coroutine stopped waiting awake, how it is resumed.
template <typename T>
struct PoolCall {
  enum State { kRunning, kDone, kParked, kDropped };
  std::atomic<int> state{kRunning};
  std::optional<T> result;
  std::function<void()> resume;  // Set before kParked; posts the result to the coroutine.
};

template <typename T>
class CallTask final : public PoolTask {
 public:
  CallTask(std::shared_ptr<PoolCall<T>> call, std::function<T()> work)
      : call_(std::move(call)), work_(std::move(work)) {}
  // A task dropped unrun (its pool stopped) drops the coroutine that waits for it.
  ~CallTask() override {
    if (call_ && call_->state.exchange(PoolCall<T>::kDropped, std::memory_order_acq_rel) ==
                     PoolCall<T>::kParked) {
      const std::function<void()> parked = std::move(call_->resume);
      call_->resume = nullptr;
    }
  }
  CallTask(const CallTask&) = delete;
  CallTask& operator=(const CallTask&) = delete;

  void run() override {
    try {
      call_->result.emplace(work_());
    } catch (...) {
      call_->result.reset();
    }
    work_ = nullptr;
    const std::shared_ptr<PoolCall<T>> call = std::move(call_);
    if (call->state.exchange(PoolCall<T>::kDone, std::memory_order_acq_rel) ==
        PoolCall<T>::kParked) {
      const std::function<void()> resume = std::move(call->resume);
      call->resume = nullptr;
      resume();
    }
  }

 private:
  std::shared_ptr<PoolCall<T>> call_;  // Empty once run.
  std::function<T()> work_;
};

}  // namespace detail

// Runs `work` on `pool` and goes on with the result; none when the work threw. A short call
// is waited for awake, on the connection's own thread, for kAwaitAwake; a longer one
// suspends the coroutine, which resumes on its own executor. A pool stopped before the work
// ran drops the waiting coroutine with it. The pool's thread lets go of that executor only
// after the coroutine was sent on, so its context must outlive the pool's threads (the web
// server joins its pool before its context goes).
template <typename T>
boost::asio::awaitable<std::optional<T>> run_on_pool(boost::asio::thread_pool& pool,
                                                     std::function<T()> work) {
  using Call = detail::PoolCall<T>;
  auto call = std::make_shared<Call>();
  auto task = std::make_unique<detail::CallTask<T>>(call, std::move(work));
  BlockingPool* const blocking = boost::asio::has_service<detail::PoolMark>(pool)
                                     ? boost::asio::use_service<detail::PoolMark>(pool).pool
                                     : nullptr;
  int worker_cpu = -1;
  if (blocking != nullptr) {
    task->waiter_cpu = ::sched_getcpu();
    worker_cpu = blocking->run(std::move(task));
  } else {
    boost::asio::post(pool, [task = std::move(task)] { task->run(); });
  }
  if (wait_awake([&call] { return call->state.load(std::memory_order_acquire) == Call::kDone; },
                 kAwaitAwake, worker_cpu)) {
    co_return std::move(call->result);
  }
  boost::asio::any_io_executor back = co_await boost::asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: GCC 12 mishandles their lifetime.
  // The parked handler is held by the call alone, which the coroutine does not reach
  // through it: a task dropped unrun lets it go, and the coroutine ends with it.
  auto initiation = [raw = call.get(), back](auto handler) {
    auto parked = std::make_shared<decltype(handler)>(std::move(handler));
    raw->resume = [raw, parked, back] {
      boost::asio::post(back, [parked, result = std::move(raw->result)]() mutable {
        std::move (*parked)(std::move(result));
      });
    };
    switch (raw->state.exchange(Call::kParked, std::memory_order_acq_rel)) {
      case Call::kDone: {
        const std::function<void()> resume = std::move(raw->resume);
        raw->resume = nullptr;
        resume();
        break;
      }
      case Call::kDropped: {
        // Its pool stopped: the coroutine ends, once it has left this initiation.
        std::function<void()> dropped = std::move(raw->resume);
        raw->resume = nullptr;
        boost::asio::post(back, [dropped = std::move(dropped)] {});
        break;
      }
      default:
        break;
    }
  };
  auto done =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
          std::move(initiation), boost::asio::use_awaitable);
  std::optional<T> result = co_await std::move(done);
  co_return result;
}

}  // namespace morvel_browser_bridge
