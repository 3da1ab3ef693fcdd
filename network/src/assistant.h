// The one-time tickets of the assistant's prepared proposals: each bound to the actor that
// prepared it and to a snapshot of the context, valid while younger than 45 whole seconds,
// at most 32 held, in memory only. Not thread-safe: its owner keeps it behind one mutex.
//
//   const std::string ticket = confirmations.prepare(actor, snapshot, action);
//   const Consumed taken = TRY(confirmations.consume(ticket, actor));
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_network::assistant {

// An entry older than this many whole seconds is gone.
inline constexpr std::chrono::seconds kMaxAge{44};
// A prepare that finds this many live entries clears them all first.
inline constexpr std::size_t kMaxPending = 32;

struct Pending {
  std::string actor;
  std::chrono::steady_clock::time_point prepared;  // base's monotonic clock.
  boost::json::value snapshot;
  boost::json::value action;
};

struct Consumed {
  boost::json::value snapshot;
  boost::json::value action;
};

class Confirmations {
 public:
  // Drops the expired entries (all of them when kMaxPending remain), then keeps `action`
  // under a new version 4 UUID ticket (hyphenated, lower case), which it answers.
  std::string prepare(std::string actor, boost::json::value snapshot, boost::json::value action);
  // Takes the ticket's entry out, whoever asks: "Voorstel verlopen of al gebruikt; vraag een
  // nieuw voorstel" when there is none, "Gebruiker of verbinding gewijzigd; niets
  // uitgevoerd" when another actor prepared it or it has expired.
  morvel_base::Result<Consumed> consume(std::string_view ticket, std::string_view actor);

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Pending, std::less<>> entries_;
};

}  // namespace morvel_network::assistant
