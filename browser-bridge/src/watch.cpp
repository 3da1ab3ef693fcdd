#include "browser-bridge/src/watch.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace morvel_browser_bridge::server {

namespace {
constexpr auto kPass = std::chrono::milliseconds(200);
}  // namespace

void watch_loop(const std::weak_ptr<Inner>& weak, std::stop_token stop) {
  std::optional<std::string> last;  // Kept across pauses and periods without browsers.
  std::shared_ptr<ChangeSignal> signal;
  if (const std::shared_ptr<Inner> inner = weak.lock(); inner != nullptr) {
    signal = inner->change_signal;
  }
  if (signal == nullptr) {
    return;
  }
  while (!stop.stop_requested()) {
    // A local change ends the wait at once; the pass comes at the latest after kPass.
    (void)signal->wait(stop, kPass);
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
      signal->wake_connections();
    }
  }
}

}  // namespace morvel_browser_bridge::server
