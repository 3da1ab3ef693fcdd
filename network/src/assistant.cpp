/*
 * Keeps prepared actions in a map from ticket to entry; expired entries are swept out only by the
 * next prepare, so consume judges age for itself.
 */
#include "network/src/assistant.h"

#include <iterator>
#include <utility>

#include "base/src/clock.h"
#include "base/src/uuid.h"

namespace morvel_network::assistant {

using morvel_base::Error;

namespace {

// Counted in whole seconds, so 44.9 s is still 44.
bool expired(const Pending& pending, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - pending.prepared) > kMaxAge;
}

}  // namespace

std::string Confirmations::prepare(std::string actor, boost::json::value snapshot,
                                   boost::json::value action) {
  const auto now = morvel_base::clock::monotonic_now();
  // Sweeping before the count keeps dead entries from filling the limit and costing live ones
  // their place.
  std::erase_if(entries_, [now](const auto& entry) { return expired(entry.second, now); });
  if (entries_.size() >= kMaxPending) {
    // With 32 live entries, the next prepare drops all 32 and leaves only its own; the earlier
    // tickets then fail as not found.
    entries_.clear();
  }
  std::string ticket = morvel_base::uuid::new_v4();
  entries_[ticket] = Pending{std::move(actor), now, std::move(snapshot), std::move(action)};
  return ticket;
}

morvel_base::Result<Consumed> Confirmations::consume(std::string_view ticket,
                                                     std::string_view actor) {
  const auto found = entries_.find(ticket);
  if (found == entries_.end()) {
    return Error("Voorstel verlopen of al gebruikt; vraag een nieuw voorstel");
  }
  Pending pending = std::move(found->second);
  // Erased before the checks, so an attempt by the wrong actor also uses up the ticket. The move
  // above must come first, since erasing destroys the entry.
  entries_.erase(found);
  if (pending.actor != actor || expired(pending, morvel_base::clock::monotonic_now())) {
    return Error("Gebruiker of verbinding gewijzigd; niets uitgevoerd");
  }
  return Consumed{std::move(pending.snapshot), std::move(pending.action)};
}

}  // namespace morvel_network::assistant
