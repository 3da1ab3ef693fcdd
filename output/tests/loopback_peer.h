// Stand-ins for the sibling apps on 127.0.0.1: a peer socket the test reads and answers from
// by hand, and a recorder app that answers every request on its sample port from a script on
// a thread of its own. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "output/src/udp_socket.h"

namespace morvel_output::testing {

// One datagram as the peer received it.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  udp_socket::Endpoint from;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// A UDP socket on 127.0.0.1 (port 0: one the system picks).
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::uint16_t port = 0) {
    morvel_base::Result<udp_socket::Socket> bound =
        udp_socket::Socket::bind({{127, 0, 0, 1}, port});
    if (!bound.has_value()) {
      problem_ = bound.error();
      return;
    }
    (void)bound->set_receive_timeout(std::chrono::milliseconds(50));
    const auto local = bound->local();
    port_ = local.has_value() && local->has_value() ? (*local)->port : 0;
    socket_.emplace(std::move(*bound));
  }

  const std::string& problem() const { return problem_; }
  std::uint16_t port() const { return port_; }

  // The next datagram within `timeout`, or none.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<std::uint8_t> buffer(65'536);
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      const auto got = socket_->receive(buffer);
      if (got.has_value() && got->has_value()) {
        buffer.resize((*got)->size);
        return Datagram{buffer, (*got)->from};
      }
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // Whether nothing arrives for a short while.
  bool quiet() { return !receive(std::chrono::milliseconds(100)).has_value(); }

  void send(std::string_view text, const udp_socket::Endpoint& to) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_TRUE(socket_->send_to({data, text.size()}, to).has_value());
  }

 private:
  std::string problem_;
  std::uint16_t port_ = 0;
  std::optional<udp_socket::Socket> socket_;
};

// The recorder app's sample port: answers each JSON request with what `script` makes of it
// ({"value"} or {"error"}; "protocol" and "id" copied from the request unless the script set
// them), or not at all when it gives none. Keeps every request it received.
class RecorderStandIn {
 public:
  using Script = std::function<std::optional<boost::json::object>(const boost::json::object&)>;

  RecorderStandIn(std::uint16_t port, Script script) : peer_(port), script_(std::move(script)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~RecorderStandIn() { thread_.request_stop(); }

  const std::string& problem() const { return peer_.problem(); }
  std::uint16_t port() const { return peer_.port(); }

  std::vector<boost::json::object> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  void set_script(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // The actions received so far, in order.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const boost::json::object& request : requests()) {
      const boost::json::value* action = request.if_contains("action");
      out.push_back(action != nullptr && action->is_string() ? std::string(action->get_string())
                                                             : std::string());
    }
    return out;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const std::optional<Datagram> heard = peer_.receive(std::chrono::milliseconds(50));
      if (!heard.has_value()) {
        continue;
      }
      const auto parsed = morvel_base::json::parse(heard->text(), 65'536);
      if (!parsed.has_value() || !parsed->is_object()) {
        continue;
      }
      std::optional<boost::json::object> answer;
      {
        const std::lock_guard lock(mutex_);
        requests_.push_back(parsed->as_object());
        answer = script_(parsed->as_object());
      }
      if (!answer.has_value()) {
        continue;
      }
      for (const std::string_view key : {"protocol", "id"}) {
        if (!answer->contains(key) && parsed->as_object().contains(key)) {
          (*answer)[key] = parsed->as_object().at(key);
        }
      }
      peer_.send(boost::json::serialize(*answer), heard->from);
    }
  }

  LoopbackPeer peer_;
  std::mutex mutex_;
  Script script_;
  std::vector<boost::json::object> requests_;
  std::jthread thread_;  // Last: joined before the members above go.
};

}  // namespace morvel_output::testing
