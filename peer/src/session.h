// One peer session: one TCP connection between two band devices over the band wire. Checks
// that the other side is on the local network, exchanges Hello and Reply, swaps and merges
// the libraries when their digests differ, remembers the peer (following its show position
// when this device follows it), then runs the extension steps in their fixed order. Runs on
// the connection's own thread; holds no lock while it reads or writes the wire.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/src/following.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "peer/src/config.h"
#include "peer/src/service.h"

namespace morvel_peer::session {

using Role = morvel_network::wire::Role;

// A dial whose far end closed before it answered the Hello (or refused the handshake): its
// slots were full. The device is there; the dial is simply tried again a little later.
inline constexpr std::string_view kFarEndBusy = "Apparaat is bezet";
// A session the far end ended on purpose after the handshake: it finished its sending at a
// message's boundary (its settings changed, it stopped) while this end still read. No broken
// link: the device is there and is dialled again soon. A far end that resets the connection
// or falls silent is a lost connection.
inline constexpr std::string_view kFarEndLeft = "Apparaat beëindigde de sessie";
// A Hello refused (by this device, or by the far end, which says so before it closes): the
// same device id on both ends (copied application data), another protocol, a bad name.
inline constexpr std::string_view kHelloRefused =
    "Apparaatidentiteit of protocol klopt niet (mogelijk gekopieerde appdata)";
// A connection that dialled in and never proved the band code: its handshake failed, or its
// first message did not open under the session's keys (garbage, a half handshake, a replayed
// session). Counted, never shown: anyone on the network can send such bytes.
inline constexpr std::string_view kUnproved = "Verbinding zonder geldige bandcode";

struct Hello {
  std::uint8_t version = 1;
  std::string id;
  std::string name;
  std::uint16_t port = 0;
  std::string digest;
  std::optional<morvel_show_core::following::StampedPosition> position;

  // All six keys in this order; "position" null when absent.
  boost::json::value to_json() const;
  // Exactly those keys ("position" may be missing or null); no other key, type or range.
  static Result<Hello> from_json(boost::json::value json);
};

struct Reply {
  Hello hello;
  bool equal = false;

  boost::json::value to_json() const;
  static Result<Reply> from_json(boost::json::value json);
};

// A connection whose handshake passed: the band wire and the peer's IPv4 address.
struct Opened {
  morvel_network::wire::Wire wire;
  std::array<std::uint8_t, 4> ip{};
};

// The first part of run(): the address and key checks and the handshake. Closes `stream` on
// failure. A responder's failed handshake is kUnproved; an initiator's far end that closed
// during it is kFarEndBusy.
Result<Opened> open(morvel_network::tcp::Stream stream, const config::Config& settings, Role role);
// The rest of run() on an opened connection: the library, the peer, the extension steps. A
// responder whose first message does not open fails with kUnproved; one that refuses the
// Hello tells the initiator before it closes, and the initiator fails with kHelloRefused.
// A responder calls `proved` (when given) once the first message opened: the first point at
// which the far end has shown the band key in this very session, since the handshake's own
// first message can be replayed by anyone who recorded it. When `proved` answers false (no
// session slot free) the session ends with kFarEndBusy before its Reply, which the initiator
// reads as a busy device.
// A session that fails here ends its sending first and reads what the far end still sends
// (for up to the wire's time-out) before it closes, so that the far end reads a finished
// connection and not a reset; a read that found the far end finished that way is kFarEndLeft.
Result<void> exchange(const std::shared_ptr<Inner>& inner, Opened opened,
                      const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                      Role role, const std::function<bool()>& proved = {});

// The whole session as `role`; closes `stream` in every case. Success, or one sentence.
Result<void> run(const std::shared_ptr<Inner>& inner, morvel_network::tcp::Stream stream,
                 const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                 Role role);

// The steps of run(), for the extension steps and tests.
Result<Hello> hello(Inner& inner, const config::Config& settings, std::uint16_t port,
                    std::uint64_t generation);
Result<void> validate_hello(Inner& inner, const Hello& hello);
// This device's library as the text "sync/export" answers; written once per library digest,
// however many sessions send it, from the item texts the library's saves keep.
Result<std::shared_ptr<const std::string>> export_store(Inner& inner, std::uint64_t generation);
// Merges the received library `text` ("sync/import"): only its items that this library does
// not already write byte for byte are read, and they are read and checked with no lock held,
// the controller held only to find them and for the merge itself. A library that this one
// already holds entirely (or, by `announced`, the digest the far end gave it, held a moment
// ago) is not merged; after a merge, or finding nothing to merge, `announced` counts as held.
Result<void> merge(Inner& inner, std::uint64_t generation, std::string_view text,
                   std::optional<std::string_view> announced);
Result<void> remember(Inner& inner, std::uint64_t generation, const Hello& hello,
                      const std::array<std::uint8_t, 4>& ip);

}  // namespace morvel_peer::session
