/*
 * Each tick compares the payload's text with that of the last complete send and sends when it
 * differs or that send is a second old. Only a whole datagram updates the stored text and time, so
 * after any failure the next tick tries again.
 */
#include "output/src/recorder_song.h"

#include <utility>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "output/src/sibling_link.h"

namespace morvel_output::recorder_song {

namespace {

constexpr auto kRepeatAfter = std::chrono::seconds(1);

}  // namespace

Sender Sender::from_environment() {
  return Sender(sibling_port(kRecorderTitlePort, "MORVEL_RECORDER_TITLE_PORT"));
}

void Sender::tick(const std::optional<boost::json::value>& payload) {
  if (!payload.has_value() || port_ == 0) {
    socket_.reset();
    last_sent_.reset();
    return;
  }
  std::string text = morvel_base::json::record_text(*payload);
  const auto now = morvel_base::clock::monotonic_now();
  // The comparison is strict: after a send at 10.0 s, the same text is held back at 10.9 s and
  // goes out at 11.0 s. A changed text does not wait.
  if (last_sent_.has_value() && last_sent_->first == text &&
      now - last_sent_->second < kRepeatAfter) {
    return;
  }
  if (!socket_.has_value()) {
    morvel_base::Result<udp_socket::Socket> bound = bind_loopback();
    if (!bound.has_value()) {
      return;
    }
    socket_ = std::move(*bound);
  }
  const morvel_base::Result<codec::Bytes> message = local_osc(kAddress, text, std::nullopt);
  if (!message.has_value()) {
    return;  // Over the encoder's string limit: this payload never goes out.
  }
  const morvel_base::Result<std::size_t> sent = socket_->send_to(*message, loopback(port_));
  if (sent.has_value() && *sent == message->size()) {
    last_sent_.emplace(std::move(text), now);
  }
}

}  // namespace morvel_output::recorder_song
