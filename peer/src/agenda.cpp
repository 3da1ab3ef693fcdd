/*
 * Runs the agenda step of a session between two devices. exchange copies the stored cache under
 * lock, turns it into message bytes and swaps their digest with the peer; equal digests end the
 * step before any cache crosses the wire. Otherwise the two sides trade caches in an order fixed
 * by role, and a received one goes to the controller under a newly taken lock. No lock from here
 * is held while the channel is in use.
 */
#include "peer/src/agenda.h"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "peer/src/swap.h"

namespace morvel_peer::agenda {
namespace {

namespace bj = boost::json;
namespace wire = morvel_network::wire;
using morvel_base::Error;
using morvel_show_core::agenda::Cache;

constexpr std::string_view kFields[] = {"agenda", "digest"};

bool hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return morvel_base::text::hex_digit(c).has_value();
         });
}

}  // namespace

bj::value Version::to_json() const {
  bj::object out;
  out.emplace("agenda", agenda);
  out.emplace("digest", digest);
  return out;
}

Result<Version> Version::from_json(const bj::value& json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const morvel_base::record::Fields fields =
      TRY(morvel_base::record::Fields::read(json, kFields, {}));
  Version out;
  out.agenda = TRY(fields.integer<std::uint8_t>(0));
  out.digest = TRY(fields.text(1));
  return out;
}

std::string cache_message(const std::optional<Cache>& cache) {
  return cache.has_value() ? morvel_base::json::record_text(cache->to_json()) : "null";
}

std::string digest(const std::optional<Cache>& cache) {
  return morvel_base::sha256::hex(cache_message(cache));
}

Result<void> exchange(Inner& inner, wire::Wire& channel, std::uint64_t generation,
                      wire::Role role) {
  std::optional<Cache> stored;
  {
    // The gate comes before the controller lock, here and again below. Both are released at the
    // end of this block, so a slow peer holds up nobody waiting for them.
    const StateLock state = TRY(gate(inner, generation));
    const auto controller = TRY(inner.controller->lock(kRestart));
    stored = controller->online_agenda_cache();
  }
  // These bytes are both hashed and sent, so message and digest agree even if the stored cache
  // changes meanwhile.
  const std::string message = cache_message(stored);
  const Version own{1, morvel_base::sha256::hex(message)};

  std::optional<Version> theirs = TRY(swap_responder_first(channel, own, role));
  if (!theirs.has_value()) {
    return {};
  }
  if (theirs->agenda != 1 || !hex_digest(theirs->digest)) {
    return Error("Agendaversie ongeldig");
  }
  if (theirs->digest == own.digest) {
    return {};
  }

  std::optional<Cache> received;
  // The roles run opposite orders: one side sends while the other reads, so they never both wait
  // in a read.
  if (role == wire::Role::Initiator) {
    TRY(channel.send_text(message));
    received = TRY(channel.read<std::optional<Cache>>());
  } else {
    received = TRY(channel.read<std::optional<Cache>>());
    TRY(channel.send_text(message));
  }
  if (!received.has_value()) {
    return {};  // The peer adopts this device's cache on its own side.
  }
  bool changed = false;
  {
    // Time has passed on the wire, so the generation is checked again before anything is stored.
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    changed = TRY(controller->accept_agenda_cache(std::move(*received)));
  }
  if (changed) {
    defer_change(inner);  // The worker runs the hook with no lock of a session held.
  }
  return {};
}

}  // namespace morvel_peer::agenda
