/*
 * Each tick moves the link one step in a fixed order: open the socket if needed, take in waiting
 * acknowledgements, expire the connection, choose the message, then send it unless the same
 * content went out less than a second ago. Messages carry the title alone until an acknowledgement
 * of it sets connected_; after that the display payload joins it when it can be encoded.
 * last_sent_ paces the sending and acked_ dates the latest acknowledgement. Every exit after the
 * title check builds its status in report, where "connected" is stricter than connected_.
 */
#include "output/src/local_song.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "output/src/sibling_link.h"

namespace morvel_output::local_song {

namespace bj = boost::json;
using morvel_base::Result;

namespace {

constexpr std::size_t kMaxTitle = 80;
constexpr std::size_t kAcksPerTick = 16;
constexpr auto kRepeatAfter = std::chrono::seconds(1);
constexpr auto kAckLifetime = std::chrono::seconds(4);

bool valid_title(std::string_view title) {
  // The limit counts characters, not bytes: 80 times "é" takes 160 bytes of UTF-8 and still
  // passes.
  return !title.empty() && morvel_base::text::is_utf8(title) &&
         morvel_base::text::scalar_count(title) <= kMaxTitle &&
         !morvel_base::text::has_control(title);
}

bool is_display_protocol(const bj::value* value) {
  if (value == nullptr) {
    return false;
  }
  if (const std::int64_t* number = value->if_int64()) {
    return *number == kDisplayProtocol;
  }
  if (const std::uint64_t* number = value->if_uint64()) {
    return *number == static_cast<std::uint64_t>(kDisplayProtocol);
  }
  return false;  // 5.0 is no protocol number.
}

// What an acknowledgement datagram says about `title`: nothing (not for this title, or not
// one at all), or whether its display protocol is the current one.
std::optional<bool> read_ack(std::string_view datagram, std::string_view title) {
  const Result<bj::value> parsed = morvel_base::json::parse(datagram, kMaxDatagram);
  const bj::object* ack = parsed.has_value() ? parsed->if_object() : nullptr;
  if (ack == nullptr) {
    return std::nullopt;
  }
  const bj::value* protocol = ack->if_contains("protocol");
  const bj::value* acked = ack->if_contains("title");
  // Both strings must match exactly, so a late acknowledgement of the previous song says nothing
  // about this one.
  if (protocol == nullptr || !protocol->is_string() || protocol->get_string() != kProtocol ||
      acked == nullptr || !acked->is_string() || acked->get_string() != title) {
    return std::nullopt;
  }
  // A missing display_protocol gives false, not nullopt: an app that acknowledges the title
  // without a version counts as outdated.
  return is_display_protocol(ack->if_contains("display_protocol"));
}

bj::value plain_status(bool enabled, std::string_view state) {
  return bj::object{{"connected", false}, {"enabled", enabled}, {"state", state}};
}

}  // namespace

namespace {

Result<codec::Bytes> encode(const std::string& title, std::optional<std::string> display) {
  codec::Bytes bytes = TRY(local_osc(kAddress, title, std::move(display)));
  // The limit applies to the whole encoded message, so a title that fits alone can still fail with
  // its display added.
  if (bytes.size() > kMaxDatagram) {
    return morvel_base::Error(kTooLarge);
  }
  return bytes;
}

}  // namespace

Sender Sender::from_environment() {
  return Sender(sibling_port(kMixerTitlePort, "MORVEL_LOCAL_TITLE_PORT"));
}

// Leaves connected_ and the socket alone. After a tick without a song connected_ may still be
// true; a later tick clears it when it finds no acked_.
void Sender::reset() {
  last_sent_.reset();
  acked_.reset();
}

std::optional<std::string> Sender::read_acks(const std::string& title, Instant now) {
  // One byte above the limit, so an oversized datagram can show up as 16385 bytes and be dropped,
  // not pass as one cut to 16384.
  std::vector<std::uint8_t> buffer(kMaxDatagram + 1);
  // Bounds the work of one tick: dropped datagrams count towards the 16 too, and the rest wait for
  // the next tick.
  for (std::size_t read = 0; read < kAcksPerTick; ++read) {
    const Result<std::optional<udp_socket::Received>> received = socket_->receive(buffer);
    if (!received.has_value() || !received->has_value()) {
      break;
    }
    const udp_socket::Received& datagram = **received;
    if (datagram.size > kMaxDatagram || !from_app(datagram.from, port_)) {
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), datagram.size);
    const std::optional<bool> current = read_ack(text, title);
    if (!current.has_value()) {
      continue;
    }
    if (!*current) {
      connected_ = false;
      reset();
      return std::string(kOutdated);
    }
    acked_ = Stamp{title, now};
    // Just the change to connected clears last_sent_. If later acknowledgements did so too, each
    // could trigger a send ahead of the one-second repeat.
    if (!connected_) {
      connected_ = true;
      last_sent_.reset();  // The display goes out in this same call.
    }
  }
  return std::nullopt;
}

bj::value Sender::report(const std::string& title, Instant now,
                         const std::optional<std::string>& failure) const {
  // Right after a song change acked_ still holds the old title, so the status says "waiting"
  // although connected_ may remain true.
  const bool fresh = acked_.has_value() && acked_->text == title && now - acked_->at < kAckLifetime;
  bj::object status;
  status.emplace("connected", fresh);
  status.emplace("enabled", true);
  if (failure.has_value()) {
    status.emplace("error", *failure);
    status.emplace("state", "error");
  } else {
    status.emplace("error", nullptr);
    status.emplace("state", fresh ? "connected" : "waiting");
  }
  return status;
}

bj::value Sender::tick(bool link_on, const std::optional<std::string>& title,
                       const bj::value& display) {
  if (!link_on || port_ == 0) {
    socket_.reset();
    reset();
    connected_ = false;
    return plain_status(link_on, link_on ? "test_disabled" : "off");
  }
  if (!title.has_value()) {
    reset();
    return plain_status(true, "no_song");
  }
  if (!valid_title(*title)) {
    return bj::object{
        {"connected", false}, {"enabled", true}, {"error", kTitleRefused}, {"state", "error"}};
  }
  const Instant now = morvel_base::clock::monotonic_now();
  // Covers the display even while the title goes out alone, so a changed payload lifts the
  // one-second wait in either case.
  const std::string signature =
      morvel_base::json::record_text(bj::array{bj::value(*title), display});
  // socket_ is filled only once the socket is bound and non-blocking; after a failure it stays
  // empty and the next tick tries again.
  if (!socket_.has_value()) {
    Result<udp_socket::Socket> bound = bind_loopback();
    if (!bound.has_value() || !bound->set_non_blocking().has_value()) {
      return report(*title, now, std::string(kNoSocket));
    }
    socket_ = std::move(*bound);
  }
  if (std::optional<std::string> outdated = read_acks(*title, now)) {
    return report(*title, now, outdated);
  }
  // Titles are not compared here: an acknowledgement of the previous song keeps the link up for
  // its 4 seconds, so a new song's first message can already carry its display.
  if (connected_ && (!acked_.has_value() || now - acked_->at >= kAckLifetime)) {
    connected_ = false;
    last_sent_.reset();
  }

  std::optional<std::string> failure;
  Result<codec::Bytes> message = encode(*title, std::nullopt);
  // Encoding comes before the repeat check, so an encoder error also appears in the status of
  // ticks that send nothing.
  if (connected_) {
    Result<codec::Bytes> with_display = encode(*title, morvel_base::json::record_text(display));
    if (with_display.has_value()) {
      message = std::move(with_display);
    } else {
      failure = with_display.error();  // The title still goes out, alone.
    }
  }
  // With the same signature sent at 10.0 s, a tick at 10.9 s stays quiet and one at 11.0 s sends
  // again.
  if (last_sent_.has_value() && last_sent_->text == signature &&
      now - last_sent_->at < kRepeatAfter) {
    return report(*title, now, failure);
  }
  if (!message.has_value()) {
    return report(*title, now, message.error());
  }
  const Result<std::size_t> sent = socket_->send_to(*message, loopback(port_));
  if (!sent.has_value() || *sent != message->size()) {
    return report(*title, now, std::string(kNotShared));
  }
  // Stamped only after a complete send, so a failed one is retried on the next tick.
  last_sent_ = Stamp{signature, now};
  return report(*title, now, failure);
}

}  // namespace morvel_output::local_song
