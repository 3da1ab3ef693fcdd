// What a connection hands out for work that answers later: the push queue from which it
// writes messages to its browser, and the assistant's sink that numbers and bounds the events
// of one request on their way into that queue. Thread-safe where stated; the queue's sender
// side blocks, so a browser that does not read slows the producer instead of growing memory.
//
//   auto sink = std::make_shared<stream::DuvoSink>(request_id, cancelled, queue);
//   sink->event("text", boost::json::value("Hallo"));  // {"type":"duvo","n":1,...}
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "browser-bridge/src/grants.h"

namespace morvel_browser_bridge::stream {

inline constexpr std::size_t kPushCapacity = 256;
// The largest stream message; a larger event becomes a "failed" one.
inline constexpr std::size_t kMaxEventBytes = 262'144;

// Messages for one connection, in order, at most kPushCapacity at a time. Thread-safe.
class PushQueue {
 public:
  // `notify` runs (on the pushing thread) after each message that was queued.
  explicit PushQueue(std::function<void()> notify) : notify_(std::move(notify)) {}
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  // Queues `text`, waiting while the queue is full; false once it is closed.
  bool push(std::string text);
  // The oldest message, if any; frees its place.
  std::optional<std::string> try_pop();
  // Ends the queue: pushes fail from now on, waiting ones too.
  void close();
  bool closed() const;

 private:
  const std::function<void()> notify_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> messages_;  // Guarded by mutex_.
  bool closed_ = false;               // Guarded by mutex_.
};

// One relayed assistant request as its connection hands it over.
struct DuvoRequest {
  grants::Claims claims;
  std::string name;  // The link's name.
  std::string path;  // Beginning with "duvo/".
  boost::json::value body;
};

// The events of one assistant request back to its browser. One owner at a time calls event().
class DuvoSink {
 public:
  // `epoch`: the connection's, which the frames of a local socket carry.
  DuvoSink(std::string stream, std::shared_ptr<const std::atomic<bool>> cancel,
           std::shared_ptr<PushQueue> queue, std::optional<std::string> epoch = std::nullopt)
      : stream_(std::move(stream)),
        cancel_(std::move(cancel)),
        queue_(std::move(queue)),
        epoch_(std::move(epoch)) {}

  // Delivers one event ("start", "status", "notice", "text", "result", "wait", "done",
  // "error", "failed", "end") as {"data","event","n","stream","type":"duvo"}, numbered from 1;
  // false, and nothing sent, after "end" or "failed", after cancel, for any other name, or
  // when the connection is gone. An event whose message would exceed kMaxEventBytes is sent
  // as "failed" {"error":"Antwoord van Duvo is te groot."} instead (and answers false).
  bool event(std::string_view name, boost::json::value data);
  // Whether the connection ended (its flag, or its queue closed).
  bool cancelled() const;

 private:
  const std::string stream_;
  const std::shared_ptr<const std::atomic<bool>> cancel_;
  const std::shared_ptr<PushQueue> queue_;
  const std::optional<std::string> epoch_;
  std::uint64_t sent_ = 0;
  bool done_ = false;
};

}  // namespace morvel_browser_bridge::stream
