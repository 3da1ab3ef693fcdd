// The band's online agenda across its devices: the agenda step of every session compares
// digests of the two devices' agenda caches and only when they differ swaps the caches, each
// side offering the received one to its show core, which keeps the newer. Owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/src/agenda.h"
#include "network/src/wire.h"
#include "peer/src/service.h"

namespace morvel_peer::agenda {

// The first message each side sends.
struct Version {
  std::uint8_t agenda = 1;
  std::string digest;  // 64 hexadecimal digits; written in lower case.

  // {"agenda", "digest"}.
  boost::json::value to_json() const;
  // Both keys required, no other.
  static Result<Version> from_json(const boost::json::value& json);
};

// The bytes of the cache message this device would send, and so what its digest is taken
// over: the cache as compact JSON in the writer's key order, or "null" without one.
std::string cache_message(const std::optional<morvel_show_core::agenda::Cache>& cache);
// The SHA-256 of cache_message(cache) as 64 lower-case hexadecimal digits.
std::string digest(const std::optional<morvel_show_core::agenda::Cache>& cache);

// The session step, after the sample source: the responder sends first. A failed read of the
// peer's Version, and the responder's failed send of its own, end the step quietly; the
// initiator's failed send and every failure while the caches are swapped are the wire's
// sentences. "Agendaversie ongeldig" for another protocol number or a digest that is not 64
// hexadecimal digits, and the sentences of the show core's acceptance. When the stored agenda
// changed: raises sync_requested and runs the change hook once, with no lock held.
Result<void> exchange(Inner& inner, morvel_network::wire::Wire& wire, std::uint64_t generation,
                      morvel_network::wire::Role role);

}  // namespace morvel_peer::agenda
