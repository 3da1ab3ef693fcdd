// A pool for work that may block, whose threads start one by one. When one cannot start (a
// thread limit), those already running are stopped and joined and `start` answers null, where
// asio::thread_pool's own constructor would wait for ever on them.
//
//   std::unique_ptr<BlockingPool> pool = BlockingPool::start(4, "morvel-web-call");
//   if (!pool) { ... }                 // No thread for it.
//   boost::asio::post(*pool, work);    // It is an asio::thread_pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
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

 private:
  BlockingPool() : boost::asio::thread_pool(0) {}

  std::vector<std::jthread> threads_;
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

}  // namespace morvel_browser_bridge
