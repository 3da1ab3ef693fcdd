// The band wire against an independent implementation of its Noise protocol: the Python
// Noise Protocol Framework implementation dissononce, driven by tests/wire_partner.py over
// real TCP on 127.0.0.1, as initiator and as responder, with a message each way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "test_support/line_child.h"

namespace morvel_network::wire {
namespace {

using namespace std::chrono_literals;
using morvel_base::Result;
using morvel_test_support::LineChild;

constexpr std::string_view kPartnerMessage = R"({"from":"dissononce"})";
constexpr int kLineTimeoutMs = 15'000;

std::vector<std::uint8_t> test_key() {
  std::vector<std::uint8_t> key(kKeySize);
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return key;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// The partner's role, and the prologue it is given.
struct Case {
  std::string_view name;
  Role partner;
  std::string_view partner_prologue;
  bool agrees;
};

// The partner as `c` says; for a responder, the stream dialled to the port it prints.
LineChild start_partner(const Case& c, std::uint16_t port) {
  return LineChild({MORVEL_PYTHON3, MORVEL_WIRE_PARTNER,
                    c.partner == Role::Initiator ? "initiator" : "responder", std::to_string(port),
                    hex(test_key()), std::string(c.partner_prologue)});
}

// This end's stream: accepted from the dialling partner, or dialled to the listening one.
Result<tcp::Stream> connect_to(LineChild& partner, const Case& c,
                               const std::optional<tcp::Listener>& listener) {
  if (c.partner == Role::Initiator) {
    // A partner that fails before it dials must not leave the test waiting for good.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<tcp::Accepted> accepted = TRY(listener->poll_accept());
      if (accepted.has_value()) {
        return std::move(accepted->stream);
      }
      std::this_thread::sleep_for(10ms);
    }
    return morvel_base::Error("the partner did not dial: " + partner.printed());
  }
  const std::optional<std::string> line = partner.line(kLineTimeoutMs);
  if (!line.has_value() || !line->starts_with("port ")) {
    return morvel_base::Error("the partner did not listen: " + partner.printed());
  }
  return tcp::connect("127.0.0.1", static_cast<std::uint16_t>(std::stoi(line->substr(5))), 5000ms);
}

TEST(WireInterop, TheBandWireAndDissononceTalkInEitherRole) {
  const Case cases[] = {
      {"partner dials", Role::Initiator, kPeerPrologue, true},
      {"partner answers", Role::Responder, kPeerPrologue, true},
      {"partner dials with another prologue", Role::Initiator, "MORVEL peer protocol v2", false},
  };
  const std::vector<std::uint8_t> key = test_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<tcp::Listener> listener;
    if (c.partner == Role::Initiator) {
      Result<tcp::Listener> bound = tcp::Listener::bind_loopback(0);
      ASSERT_TRUE(bound.has_value()) << bound.error();
      listener.emplace(std::move(*bound));
    }
    LineChild partner = start_partner(c, listener.has_value() ? listener->port() : 0);
    ASSERT_TRUE(partner.started());
    Result<tcp::Stream> stream = connect_to(partner, c, listener);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    const Role own = c.partner == Role::Initiator ? Role::Responder : Role::Initiator;
    Result<Wire> wire =
        Wire::connect_domain(std::move(*stream), Key(key.data(), kKeySize), own, kPeerPrologue);
    if (!c.agrees) {
      ASSERT_FALSE(wire.has_value());
      EXPECT_EQ(wire.error(), "Bandcode klopt niet of verbinding beschadigd");
      continue;
    }
    ASSERT_TRUE(wire.has_value()) << wire.error() << "\n" << partner.printed();

    const Result<MessageText> heard = wire->read_text();
    ASSERT_TRUE(heard.has_value()) << heard.error() << "\n" << partner.printed();
    EXPECT_EQ(heard->view(), kPartnerMessage);
    // A message of several frames, so that the partner joins chunks as the wire cuts them.
    const boost::json::value reply{{"from", "morvel"}, {"long", std::string(2 * kChunkSize, 'x')}};
    ASSERT_TRUE(wire->send(reply).has_value());
    const std::optional<std::string> line = partner.line(kLineTimeoutMs);
    ASSERT_TRUE(line.has_value()) << partner.printed();
    EXPECT_EQ(*line, "received " + morvel_base::json::canonical_text(reply));
  }
}

}  // namespace
}  // namespace morvel_network::wire
