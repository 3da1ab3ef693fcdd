// Test helpers for the gateway: an Egress whose routes lead to loopback stand-ins, a scripted
// mDNS daemon, the band key in a peer.json, and a raw client of the local proxy. Tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/src/gateway.h"
#include "network/src/gateway_mdns.h"
#include "network/src/tcp.h"
#include "test_support/eventually.h"

namespace morvel_network::gateway::testing {

// A key text of 64 hexadecimal characters, all `digit`.
std::string key_text(char digit);
// Writes `dir`/peer.json with that key and `name`.
void write_band(const std::filesystem::path& dir, const std::string& key,
                std::string_view name = "De Band");

// Routes to loopback: `direct` to the upstream port when one is set (else it fails with the
// desktop's sentence), `mobile` the same for the mobile route. Counts the mobile releases.
class LoopbackEgress final : public Egress {
 public:
  std::optional<std::uint16_t> direct_port;
  std::optional<std::uint16_t> mobile_port;
  std::atomic<int> releases{0};
  std::atomic<int> direct_calls{0};

  Result<tcp::Stream> mobile() override;
  void release_mobile() override { releases.fetch_add(1); }
  Result<tcp::Stream> direct() override;
};

// An upstream stand-in on 127.0.0.1: accepts connections on its own thread and keeps them
// for the test to read and answer.
class Upstream {
 public:
  Upstream();
  ~Upstream();
  std::uint16_t port() const { return listener_.port(); }
  // The next accepted connection, waiting up to `wait`.
  std::optional<tcp::Stream> next(
      std::chrono::milliseconds wait = std::chrono::milliseconds(5'000));

 private:
  tcp::Listener listener_;
  std::mutex lock_;
  std::deque<tcp::Stream> accepted_;  // Guarded by lock_.
  std::thread thread_;
};

// Browse events a test hands to the loop, and what the loop registered.
struct MdnsScript {
  std::mutex lock;
  std::deque<SessionEvent> events;  // Guarded by lock.
  int daemons = 0;                  // Daemons made so far.
  int browses = 0;
  void push(SessionEvent event);
};
MdnsFactory scripted_mdns(std::shared_ptr<MdnsScript> script);

// Options with the scripted daemon (or one that fails) and the given head deadline.
Options test_options(std::shared_ptr<MdnsScript> script = nullptr,
                     std::chrono::milliseconds head_deadline = std::chrono::milliseconds(10'000));

// Connects to the proxy of `gateway`.
tcp::Stream dial(const Gateway& gateway);
// Writes `bytes`, then reads until the proxy closes or `wait` passes; the answer so far.
std::string converse(tcp::Stream& stream, std::string_view bytes,
                     std::chrono::milliseconds wait = std::chrono::milliseconds(5'000));
// Reads exactly `size` bytes (or fewer when the stream ends first).
std::string read_some_bytes(tcp::Stream& stream, std::size_t size);
// Whether the other end closed `stream` (within 5 s).
bool closed(tcp::Stream& stream);
void write_text(tcp::Stream& stream, std::string_view text);

// The authorization line of `gateway`'s proxy.
std::string authorization(const Gateway& gateway);
// A CONNECT head to the service host with `extra` lines (each ending in CR LF).
std::string connect_head(const Gateway& gateway, std::string_view extra = "");

using morvel_test_support::eventually;

}  // namespace morvel_network::gateway::testing
