// An AppleMIDI responder on two consecutive loopback ports for the tests of sessions and of
// what sends over them, with the byte helpers to write and read its packets. It answers as
// its script says and records everything it hears; it is driven by calling step(), from the
// test's thread or from one thread of the test's own. Tests only.
//
//   ScriptedPeer peer;
//   ... Session::connect(kLoopback, peer.control_port(), [&] { peer.step(); return false; });
//   EXPECT_EQ(peer.count(Side::Data, "BY"), 1u);
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/result.h"
#include "output/src/udp_socket.h"

namespace morvel_output::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr udp_socket::Ipv4 kLoopback{127, 0, 0, 1};
inline constexpr std::uint32_t kPeerSsrc = 0xCAFEF00D;
inline constexpr std::uint64_t kPeerTime = 0x0000'0001'2345'6789;

inline Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline Bytes be64(std::uint64_t value) {
  Bytes out = be32(static_cast<std::uint32_t>(value >> 32));
  const Bytes low = be32(static_cast<std::uint32_t>(value));
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline std::uint32_t read32(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

inline std::uint64_t read64(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint64_t>(read32(bytes, at)) << 32 | read32(bytes, at + 4);
}

inline Bytes clock_packet(std::uint32_t ssrc, std::uint8_t count, std::uint64_t t1,
                          std::uint64_t t2, std::uint64_t t3) {
  return join(
      {{0xFF, 0xFF}, text("CK"), be32(ssrc), {count, 0, 0, 0}, be64(t1), be64(t2), be64(t3)});
}

inline Bytes answer(std::string_view command, std::uint32_t token, std::uint32_t ssrc,
                    std::uint32_t version = 2) {
  return join(
      {{0xFF, 0xFF}, text(command), be32(version), be32(token), be32(ssrc), text("Rack"), {0x00}});
}

enum class Side { Control, Data };

struct Heard {
  Side side;
  udp_socket::Endpoint from;
  Bytes bytes;
};

// How the scripted peer answers an invitation on one of its ports.
enum class Invite { Accept, AcceptOtherSsrc, AcceptSsrcZero, Refuse, Goodbye, Silent, Strays };
// How it answers the session's count-0 clock packets.
enum class Clock { Answer, WrongTimestamp, Goodbye, Silent };

struct Script {
  Invite control = Invite::Accept;
  Invite data = Invite::Accept;
  Clock clock = Clock::Answer;
};

// An AppleMIDI responder on two consecutive loopback ports, driven step by step from the
// test's thread (through the session's cancel check), so every exchange happens in a fixed
// order. It records everything it hears.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script how = {}) : script(how) { open(); }

  std::uint16_t control_port() const { return control_port_; }

  // Takes every waiting datagram from both ports and answers it as the script says.
  void step() {
    read_all(Side::Control);
    read_all(Side::Data);
  }

  // Sends `bytes` from the peer's port on `side` to the session's port on that side.
  void send_from(Side side, const Bytes& bytes) {
    const std::optional<udp_socket::Endpoint> to =
        side == Side::Control ? control_peer_ : data_peer_;
    ASSERT_TRUE(to.has_value()) << "the session has not spoken on that side yet";
    ASSERT_TRUE(socket(side).send_to(bytes, *to).has_value());
  }

  // What the peer heard on `side`, in order.
  std::vector<Heard> heard_on(Side side) const {
    std::vector<Heard> result;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(result),
                 [side](const Heard& h) { return h.side == side; });
    return result;
  }
  std::size_t count(Side side, std::string_view command) const {
    std::size_t total = 0;
    for (const Heard& h : heard_on(side)) {
      total += h.bytes.size() >= 4 && h.bytes[2] == command[0] && h.bytes[3] == command[1];
    }
    return total;
  }
  // Forgets what was heard so far.
  void clear() {
    step();
    heard.clear();
  }

  Script script;
  std::vector<Heard> heard;

 private:
  // Binds the two ports and the strangers' sockets; gtest's assertions need a void function.
  void open() {
    for (int attempt = 0; attempt < 32 && !data_.has_value(); ++attempt) {
      morvel_base::Result<udp_socket::Socket> control = udp_socket::Socket::bind({kLoopback, 0});
      ASSERT_TRUE(control.has_value()) << control.error();
      const morvel_base::Result<std::optional<udp_socket::Endpoint>> bound = control->local();
      ASSERT_TRUE(bound.has_value() && bound->has_value());
      const std::uint16_t port = (*bound)->port;
      if (port == 65'535) {
        continue;
      }
      morvel_base::Result<udp_socket::Socket> data =
          udp_socket::Socket::bind({kLoopback, static_cast<std::uint16_t>(port + 1)});
      if (data.has_value()) {
        ASSERT_TRUE(control->set_non_blocking().has_value());
        ASSERT_TRUE(data->set_non_blocking().has_value());
        control_port_ = port;
        control_.emplace(std::move(*control));
        data_.emplace(std::move(*data));
      }
    }
    ASSERT_TRUE(data_.has_value()) << "no pair of loopback ports";
    for (const udp_socket::Ipv4& address : {kLoopback, udp_socket::Ipv4{127, 0, 0, 2}}) {
      morvel_base::Result<udp_socket::Socket> stranger = udp_socket::Socket::bind({address, 0});
      ASSERT_TRUE(stranger.has_value()) << stranger.error();
      strangers_.push_back(std::move(*stranger));
    }
  }

  udp_socket::Socket& socket(Side side) { return side == Side::Control ? *control_ : *data_; }

  void read_all(Side side) {
    std::array<std::uint8_t, 9'000> buffer{};
    for (;;) {
      const morvel_base::Result<std::optional<udp_socket::Received>> received =
          socket(side).receive(buffer);
      ASSERT_TRUE(received.has_value()) << received.error();
      if (!received->has_value()) {
        return;
      }
      Heard h{side, (*received)->from, Bytes(buffer.begin(), buffer.begin() + (*received)->size)};
      (side == Side::Control ? control_peer_ : data_peer_) = h.from;
      heard.push_back(h);
      respond(h);
    }
  }

  void respond(const Heard& h) {
    if (h.bytes.size() < 16 || h.bytes[0] != 0xFF || h.bytes[1] != 0xFF) {
      return;
    }
    if (h.bytes[2] == 'I' && h.bytes[3] == 'N') {
      invited(h, side_script(h.side));
    } else if (h.bytes[2] == 'C' && h.bytes[3] == 'K' && h.bytes.size() == 36 && h.bytes[8] == 0) {
      clocked(h);
    }
  }

  Invite side_script(Side side) const {
    return side == Side::Control ? script.control : script.data;
  }

  void reply(const Heard& h, const Bytes& bytes) {
    ASSERT_TRUE(socket(h.side).send_to(bytes, h.from).has_value());
  }

  void invited(const Heard& h, Invite how) {
    const std::uint32_t token = read32(h.bytes, 8);
    switch (how) {
      case Invite::Accept:
        return reply(h, answer("OK", token, kPeerSsrc));
      case Invite::AcceptOtherSsrc:
        return reply(h, answer("OK", token, kPeerSsrc + 1));
      case Invite::AcceptSsrcZero:
        return reply(h, answer("OK", token, 0));
      case Invite::Refuse:
        return reply(h, answer("NO", token, kPeerSsrc));
      case Invite::Goodbye:
        return reply(h, answer("BY", token, kPeerSsrc));
      case Invite::Silent:
        return;
      case Invite::Strays: {
        // Each is almost an acceptance, and none may count as one.
        reply(h, answer("OK", token + 1, kPeerSsrc));
        reply(h, answer("OK", token, kPeerSsrc, 1));
        Bytes short_answer = answer("OK", token, kPeerSsrc);
        short_answer.resize(15);
        reply(h, short_answer);
        reply(h, answer("XX", token, kPeerSsrc));
        for (udp_socket::Socket& stranger : strangers_) {  // Another port, another address.
          ASSERT_TRUE(stranger.send_to(answer("OK", token, kPeerSsrc), h.from).has_value());
        }
        return;
      }
    }
  }

  void clocked(const Heard& h) {
    const std::uint64_t t1 = read64(h.bytes, 12);
    switch (script.clock) {
      case Clock::Answer:
        return reply(h, clock_packet(kPeerSsrc, 1, t1, kPeerTime, 0));
      case Clock::WrongTimestamp:
        return reply(h, clock_packet(kPeerSsrc, 1, t1 + 1, kPeerTime, 0));
      case Clock::Goodbye:
        return reply(h, answer("BY", 0, kPeerSsrc));
      case Clock::Silent:
        return;
    }
  }

  std::uint16_t control_port_ = 0;
  std::optional<udp_socket::Socket> control_;
  std::optional<udp_socket::Socket> data_;
  std::vector<udp_socket::Socket> strangers_;
  std::optional<udp_socket::Endpoint> control_peer_;
  std::optional<udp_socket::Endpoint> data_peer_;
};

// The scripted peer on a thread of its own, as a device on the network answers: it steps
// every millisecond and, when asked to, says goodbye once the first MIDI packet arrived.
class PumpedPeer {
 public:
  enum class Goodbye { Never, AfterFirstMidi };

  explicit PumpedPeer(Goodbye goodbye = Goodbye::Never)
      : goodbye_(goodbye), pump_([this] { pump(); }) {}
  ~PumpedPeer() {
    done_.store(true);
    pump_.join();
  }
  PumpedPeer(const PumpedPeer&) = delete;
  PumpedPeer& operator=(const PumpedPeer&) = delete;

  std::uint16_t control_port() const { return peer_.control_port(); }
  // RTP-MIDI packets heard on the data port so far.
  std::size_t midi_packets() {
    const std::lock_guard lock(mutex_);
    return midi_packets_locked();
  }
  // The RTP-MIDI packets heard on the data port so far, whole.
  std::vector<Bytes> midi_heard() {
    const std::lock_guard lock(mutex_);
    std::vector<Bytes> packets;
    for (const Heard& h : peer_.heard_on(Side::Data)) {
      if (!h.bytes.empty() && h.bytes[0] == 0x80) {
        packets.push_back(h.bytes);
      }
    }
    return packets;
  }
  // How often `command` was heard on `side` so far.
  std::size_t count(Side side, std::string_view command) {
    const std::lock_guard lock(mutex_);
    return peer_.count(side, command);
  }

 private:
  std::size_t midi_packets_locked() const {
    std::size_t total = 0;
    for (const Heard& h : peer_.heard_on(Side::Data)) {
      total += !h.bytes.empty() && h.bytes[0] == 0x80;
    }
    return total;
  }
  void pump() {
    while (!done_.load()) {
      {
        const std::lock_guard lock(mutex_);
        peer_.step();
        if (goodbye_ == Goodbye::AfterFirstMidi && !said_goodbye_ && midi_packets_locked() > 0) {
          peer_.send_from(Side::Data, answer("BY", 0, kPeerSsrc));
          said_goodbye_ = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const Goodbye goodbye_;
  std::mutex mutex_;
  ScriptedPeer peer_;          // Guarded by mutex_ once the pump runs.
  bool said_goodbye_ = false;  // Guarded by mutex_.
  std::atomic<bool> done_{false};
  std::thread pump_;  // Last: stopped before the peer goes.
};

}  // namespace morvel_output::testing
