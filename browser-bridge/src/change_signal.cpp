#include "browser-bridge/src/change_signal.h"

#include <utility>

namespace morvel_browser_bridge::server {

void ChangeSignal::raise() {
  {
    const std::lock_guard hold(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool ChangeSignal::wait(std::stop_token stop, std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  const bool raised = changed_.wait_for(hold, stop, limit, [this] { return raised_; });
  raised_ = false;
  return raised;
}

std::uint64_t ChangeSignal::add_waker(std::function<void()> wake) {
  auto held = wakers_.lock();
  if (!held.has_value()) {
    return 0;  // Poisoned: the connection then keeps to its tick.
  }
  const std::uint64_t id = ++(*held)->next;
  (*held)->by_id.emplace(id, std::move(wake));
  return id;
}

void ChangeSignal::drop_waker(std::uint64_t id) {
  if (auto held = wakers_.lock(); held.has_value()) {
    (*held)->by_id.erase(id);
  }
}

void ChangeSignal::wake_connections() {
  // Under the lock, so that a connection that dropped its waker is never woken afterwards
  // (its socket's executor may be gone by then); a waker only posts.
  if (auto held = wakers_.lock(); held.has_value()) {
    for (const auto& [id, wake] : (*held)->by_id) {
      wake();
    }
  }
}

}  // namespace morvel_browser_bridge::server
