// A pool for work that may block, whose threads start one by one. When one cannot start (a
// thread limit), those already running are stopped and joined and `start` answers null, where
// asio::thread_pool's own constructor would wait for ever on them.
//
//   std::unique_ptr<BlockingPool> pool = BlockingPool::start(4, "morvel-web-call");
//   if (!pool) { ... }                 // No thread for it.
//   boost::asio::post(*pool, work);    // It is an asio::thread_pool.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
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

}  // namespace morvel_browser_bridge
