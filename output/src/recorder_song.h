// The song-title link to the recorder app on this computer: the recorder payload of the song
// being played (built by the show core, passed on unread) as one OSC message
// "/morvel/recorder" to 127.0.0.1 (port 17768), whenever it changes and once a second while it
// stays the same. One-way: the recorder does not answer and nothing is reported. Owns its one
// UDP socket, bound to 127.0.0.1 while there is a payload to send.
//
//   recorder_song::Sender recorder = recorder_song::Sender::from_environment();
//   recorder.tick(controller.recorder_song());
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "output/src/udp_socket.h"

namespace morvel_output::recorder_song {

inline constexpr std::string_view kAddress = "/morvel/recorder";

class Sender {
 public:
  // A sender to 127.0.0.1 at `port`; 0 keeps the link off. Nothing sent, no socket yet.
  explicit Sender(std::uint16_t port) : port_(port) {}
  // A sender to the recorder's port 17768, or in headless mode to MORVEL_RECORDER_TITLE_PORT
  // (sibling_link.h).
  static Sender from_environment();

  // Sends `payload` as compact JSON text when it differs from the last one sent or a second
  // passed since. No payload, or port 0: the socket closed and the last send forgotten. A
  // failed bind or send, or a text over the OSC string limit of 4,096 bytes, sends nothing
  // and is tried again at the next call.
  void tick(const std::optional<boost::json::value>& payload);

  std::uint16_t port() const { return port_; }

 private:
  const std::uint16_t port_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_sent_;
  std::optional<udp_socket::Socket> socket_;
};

}  // namespace morvel_output::recorder_song
