#include "browser-bridge/src/watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace morvel_browser_bridge::server {

namespace {
constexpr auto kPass = std::chrono::milliseconds(200);
}  // namespace

void watch_loop(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  std::optional<std::string> last;  // Kept across pauses and periods without browsers.
  std::mutex mutex;
  std::condition_variable_any woken;
  while (!stop.stop_requested()) {
    {
      std::unique_lock hold(mutex);
      woken.wait_for(hold, stop, kPass, [] { return false; });
    }
    const std::shared_ptr<Inner> inner = weak.lock();
    if (!inner || inner->stopping.load()) {
      return;
    }
    if (inner->sleeping.load() || inner->clients.load() == 0) {
      continue;
    }
    const std::optional<std::string> key = inner->handler->watch_key();
    inner->notifications.store(key.has_value());
    if (key != last) {
      last = key;
      inner->version.fetch_add(1);
    }
  }
}

}  // namespace morvel_browser_bridge::server
