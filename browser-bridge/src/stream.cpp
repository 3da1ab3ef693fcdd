/*
 * Passes messages from producing threads to a connection through a bounded queue, and builds the
 * numbered event messages that go into it. A producer waits in push while the queue is full, until
 * try_pop frees a place or close ends the wait. DuvoSink::event counts an event only after push
 * accepted it, so refused events leave no gap in the numbers.
 */
#include "browser-bridge/src/stream.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "base/src/json.h"

namespace morvel_browser_bridge::stream {
namespace {

constexpr std::array<std::string_view, 10> kEvents = {
    "start", "status", "notice", "text", "result", "wait", "done", "error", "failed", "end"};

bool known_event(std::string_view name) {
  for (const std::string_view known : kEvents) {
    if (known == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool PushQueue::push(std::string text) {
  {
    std::unique_lock hold(mutex_);
    room_.wait(hold, [this] { return closed_ || messages_.size() < kPushCapacity; });
    if (closed_) {
      return false;
    }
    messages_.push_back(std::move(text));
  }
  // Called after the lock is released: a callback that calls try_pop or closed on this thread
  // would otherwise block on the same mutex.
  if (notify_) {
    notify_();
  }
  return true;
}

std::optional<std::string> PushQueue::try_pop() {
  std::optional<std::string> message;
  {
    const std::lock_guard hold(mutex_);
    if (messages_.empty()) {
      return std::nullopt;
    }
    message = std::move(messages_.front());
    messages_.pop_front();
  }
  room_.notify_one();
  return message;
}

void PushQueue::close() {
  {
    const std::lock_guard hold(mutex_);
    closed_ = true;
    messages_.clear();
  }
  // Every waiting producer must wake and return false, while try_pop frees one place and wakes
  // one.
  room_.notify_all();
}

bool PushQueue::closed() const {
  const std::lock_guard hold(mutex_);
  return closed_;
}

bool DuvoSink::cancelled() const { return cancel_->load() || queue_->closed(); }

bool DuvoSink::event(std::string_view name, boost::json::value data) {
  if (done_ || cancelled() || !known_event(name)) {
    return false;
  }
  boost::json::object message;
  message["type"] = "duvo";
  message["stream"] = stream_;
  message["n"] = sent_ + 1;
  message["event"] = name;
  message["data"] = std::move(data);
  if (epoch_.has_value()) {
    message["epoch"] = *epoch_;
  }
  std::string text = morvel_base::json::canonical_text(message);
  if (text.size() > kMaxEventBytes) {
    // sent_ is still unchanged, so after 4 sent events the replacement goes out with n 5, the
    // number the large event would have had.
    event("failed", boost::json::object{{"error", "Antwoord van Duvo is te groot."}});
    return false;
  }
  if (!queue_->push(std::move(text))) {
    return false;
  }
  ++sent_;
  done_ = name == "end" || name == "failed";
  return true;
}

}  // namespace morvel_browser_bridge::stream
