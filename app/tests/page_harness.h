// A headless stand-in for the page: sends command calls to a command handler exactly as the
// page's bridge does (a message "<id> {"command": ..., "args": {...}}" through
// bridge::dispatch) and collects what comes back, with waits that time out. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/bridge.h"
#include "base/src/json.h"

namespace morvel_setlist_app_lib::testing_support {

class PageHarness {
 public:
  explicit PageHarness(bridge::CommandHandler handler) : handler_(std::move(handler)) {}

  // Sends one call and returns its id at once.
  std::uint64_t send(std::string_view command, const boost::json::value& args) {
    const std::uint64_t id = ++last_id_;
    boost::json::object message;
    message["command"] = command;
    message["args"] = args;
    send_raw(std::to_string(id) + " " + morvel_base::json::record_text(message));
    return id;
  }

  // Sends a message as it stands.
  void send_raw(std::string_view message) { bridge::dispatch(message, handler_, sink(), nullptr); }

  // The answer of call `id` (Resolve or Reject), waiting up to `patience` for it.
  std::optional<bridge::Delivery> answer(std::uint64_t id,
                                         std::chrono::seconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<bridge::Delivery> found;
    arrived_.wait_for(lock, patience, [&] {
      for (const bridge::Delivery& delivery : deliveries_) {
        if (delivery.kind != bridge::Delivery::Kind::Message && delivery.id == id) {
          found = delivery;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Sends a call and waits for its answer.
  std::optional<bridge::Delivery> call(std::string_view command, const boost::json::value& args) {
    return answer(send(command, args));
  }

  // Everything delivered so far, in order.
  std::vector<bridge::Delivery> deliveries() {
    const std::lock_guard lock(mutex_);
    return deliveries_;
  }

  bridge::Sink sink() {
    return [this](bridge::Delivery delivery) {
      const std::lock_guard lock(mutex_);
      deliveries_.push_back(std::move(delivery));
      arrived_.notify_all();
    };
  }

 private:
  const bridge::CommandHandler handler_;
  std::uint64_t last_id_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<bridge::Delivery> deliveries_;  // Guarded by mutex_.
};

// The value of a resolved answer, or a failure naming what came instead.
inline ::testing::AssertionResult resolved(const std::optional<bridge::Delivery>& answer,
                                           boost::json::value* value = nullptr) {
  if (!answer.has_value()) {
    return ::testing::AssertionFailure() << "no answer in time";
  }
  if (answer->kind != bridge::Delivery::Kind::Resolve) {
    return ::testing::AssertionFailure()
           << "rejected: " << morvel_base::json::canonical_text(answer->value);
  }
  if (value != nullptr) {
    *value = answer->value;
  }
  return ::testing::AssertionSuccess();
}

// The error text of a rejected answer, or "(...)" describing what came instead.
inline std::string rejection(const std::optional<bridge::Delivery>& answer) {
  if (!answer.has_value()) {
    return "(no answer)";
  }
  if (answer->kind != bridge::Delivery::Kind::Reject || !answer->value.is_string()) {
    return "(resolved " + morvel_base::json::canonical_text(answer->value) + ")";
  }
  return std::string(answer->value.get_string());
}

}  // namespace morvel_setlist_app_lib::testing_support
