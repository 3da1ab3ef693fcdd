// A pool for work that may block, whose threads start one by one. When one cannot start (a
// thread limit), those already running are stopped and joined and `start` answers null, where
// asio::thread_pool's own constructor would wait for ever on them.
//
// A pool told to stand in for an io_context lets work that a thread of that context awaits run
// on the awaiting thread itself (run_blocking): one of the pool's threads then runs the
// context's handlers in its place until the work is done, so the context keeps as many
// threads for its sockets and timers as before, and the work costs no wake-up of a sleeping
// thread on its way there and back.
//
//   std::unique_ptr<BlockingPool> pool = BlockingPool::start(4, "morvel-web-call");
//   if (!pool) { ... }                 // No thread for it.
//   boost::asio::post(*pool, work);    // It is an asio::thread_pool.
//   pool->stand_in_for(io);            // Before `io` runs; `io` is stopped before join().
//   std::optional<T> result = co_await run_blocking(*pool, work);
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvel_browser_bridge {

class BlockingPool : public boost::asio::thread_pool {
 public:
  // `threads` threads named `name`; null when one cannot start, with none left running.
  static std::unique_ptr<BlockingPool> start(unsigned threads, const std::string& name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the work already queued to its end, then joins the threads.
  void join();

  // Lets work awaited on a thread of `io` run there, with a thread of this pool standing in
  // (run_blocking). Called once, before `io` runs handlers; the owner stops `io` before it
  // joins this pool, which ends every stand-in.
  void stand_in_for(boost::asio::io_context& io);

  // One thread of the pool reserved to stand in for a thread of the io_context while that
  // thread runs blocking work. The reservation ends with the last reference.
  class StandIn : public std::enable_shared_from_this<StandIn> {
   public:
    explicit StandIn(BlockingPool& pool) : pool_(pool) {}
    ~StandIn() { ++pool_.free_stand_ins_; }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    // Sends the reserved thread into the io_context; it stays until done() or the context
    // stops.
    void begin();
    void done() { done_.store(true); }
    boost::asio::io_context& io() { return *pool_.io_; }

   private:
    BlockingPool& pool_;
    std::atomic<bool> done_{false};
  };
  // A stand-in for the calling thread, when `context` is the io_context a BlockingPool `pool`
  // stands in for, the caller is one of its threads and a thread of the pool is free for it
  // (one always stays for the pool's own work); null otherwise.
  static std::shared_ptr<StandIn> reserve_stand_in(boost::asio::execution_context& context,
                                                   const boost::asio::thread_pool& pool);

 private:
  BlockingPool() : boost::asio::thread_pool(0) {}

  std::vector<std::jthread> threads_;
  unsigned thread_count_ = 0;
  boost::asio::io_context* io_ = nullptr;
  std::atomic<unsigned> free_stand_ins_{0};
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the
// result; none when the work threw. One plain task each way, the work there and its result
// back, since each hop wakes a sleeping thread. A pool stopped before the work ran drops the
// waiting coroutine with it.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_on_pool(boost::asio::thread_pool& pool,
                                                     std::function<T()> work) {
  boost::asio::any_io_executor back = co_await boost::asio::this_coro::executor;
  // Named, not temporaries of the co_await expression: GCC 12 mishandles their lifetime.
  auto initiation = [&pool, back](auto handler, std::function<T()> task) {
    boost::asio::post(pool, [handler = std::move(handler), task = std::move(task), back]() mutable {
      std::optional<T> result;
      try {
        result.emplace(task());
      } catch (...) {
        result.reset();
      }
      boost::asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  auto done =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(work));
  std::optional<T> result = co_await std::move(done);
  co_return result;
}

// Runs `work` as run_on_pool does, but on the awaiting thread itself, off the coroutine's
// strand, when `pool` is a BlockingPool that can stand in for that thread (see
// BlockingPool::stand_in_for); on the pool otherwise. The coroutine's strand is free while the
// work runs (its socket still reads, its other streams go on); the work is posted to the
// context from its own thread and its result posted back to the strand from there, which
// keeps both steps on that thread.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_blocking(boost::asio::thread_pool& pool,
                                                      std::function<T()> work) {
  boost::asio::any_io_executor back = co_await boost::asio::this_coro::executor;
  std::shared_ptr<BlockingPool::StandIn> stand_in = BlockingPool::reserve_stand_in(
      boost::asio::query(back, boost::asio::execution::context), pool);
  if (!stand_in) {
    // Named: GCC 12 mishandles the lifetime of temporaries inside a co_await expression.
    boost::asio::awaitable<std::optional<T>> elsewhere = run_on_pool(pool, std::move(work));
    std::optional<T> result = co_await std::move(elsewhere);
    co_return result;
  }
  auto initiation = [stand_in, back](auto handler, std::function<T()> task) {
    boost::asio::post(stand_in->io().get_executor(), [handler = std::move(handler),
                                                      task = std::move(task), back,
                                                      stand_in]() mutable {
      stand_in->begin();
      std::optional<T> result;
      try {
        result.emplace(task());
      } catch (...) {
        result.reset();
      }
      stand_in->done();
      boost::asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  auto done =
      boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<T>)>(
          std::move(initiation), boost::asio::use_awaitable, std::move(work));
  std::optional<T> result = co_await std::move(done);
  co_return result;
}

}  // namespace morvel_browser_bridge
