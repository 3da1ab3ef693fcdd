#include "network/src/wire.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/src/clock.h"

namespace morvel_network::wire {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPrologue = "MORVEL wire test v1";
constexpr std::string_view kHandshakeFailed = "Bandcode klopt niet of verbinding beschadigd";

Bytes key_of(std::uint8_t fill) { return Bytes(kKeySize, fill); }
Key as_key(const Bytes& bytes) { return Key(bytes.data(), kKeySize); }

// A connected pair of plain loopback streams: the dialled one and the accepted one.
struct StreamPair {
  tcp::Stream dialled;
  tcp::Stream accepted;
};

StreamPair stream_pair() {
  auto listener = tcp::Listener::bind_loopback(0);
  EXPECT_TRUE(listener.has_value());
  auto dialled = tcp::connect("127.0.0.1", listener->port(), 1000ms);
  EXPECT_TRUE(dialled.has_value());
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted.has_value());
  return StreamPair{std::move(dialled).value(), std::move(accepted->stream)};
}

struct Ends {
  Result<Wire> initiator;
  Result<Wire> responder;
};

// Runs both ends of a handshake at once, the responder on a thread of its own.
Ends handshake(const Bytes& initiator_key, const Bytes& responder_key,
               std::string_view initiator_prologue = kPrologue,
               std::string_view responder_prologue = kPrologue,
               std::chrono::steady_clock::duration deadline = kDefaultDeadline) {
  StreamPair pair = stream_pair();
  auto responder = std::async(std::launch::async, [&] {
    return Wire::connect_domain(std::move(pair.accepted), as_key(responder_key), Role::Responder,
                                responder_prologue, deadline);
  });
  Result<Wire> initiator = Wire::connect_domain(std::move(pair.dialled), as_key(initiator_key),
                                                Role::Initiator, initiator_prologue, deadline);
  return Ends{std::move(initiator), responder.get()};
}

TEST(Wire, CarriesJsonBothWays) {
  const Bytes key = key_of(1);
  Ends ends = handshake(key, key);
  ASSERT_TRUE(ends.initiator.has_value()) << ends.initiator.error();
  ASSERT_TRUE(ends.responder.has_value()) << ends.responder.error();
  const boost::json::value request = boost::json::parse(R"({"b":1,"a":[true,null,"x"]})");
  ASSERT_TRUE(ends.initiator->send(request).has_value());
  const auto got = ends.responder->read<boost::json::value>();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, request);
  ASSERT_TRUE(ends.responder->send(boost::json::value("ok")).has_value());
  const auto answer = ends.initiator->read<boost::json::value>();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, boost::json::value("ok"));
}

}  // namespace
}  // namespace morvel_network::wire
