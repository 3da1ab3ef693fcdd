/*
 * Keeps a second descriptor on each waiting connection in a map ordered by arrival number, so that
 * a full room can shut down the one that came first. enter adds a place and hands out a Ticket;
 * leave, or the ticket's destructor, gives it back. Room and tickets share Places through a
 * shared_ptr, and its lock guards the map and the counter.
 */
#include "network/src/waiting_room.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace morvel_network {

struct WaitingRoom::Places {
  explicit Places(std::size_t count) : capacity(count) {}
  const std::size_t capacity;
  std::mutex lock;
  // Numbers are not reused, so a ticket whose place was lost cannot free a newcomer's.
  std::uint64_t next = 0;                     // Guarded by lock.
  std::map<std::uint64_t, tcp::Stream> held;  // Guarded by lock; the oldest first.
};

WaitingRoom::WaitingRoom(std::size_t places) : places_(std::make_shared<Places>(places)) {}

WaitingRoom::Ticket::Ticket(std::shared_ptr<Places> places, std::uint64_t number)
    : places_(std::move(places)), number_(number) {}

WaitingRoom::Ticket::Ticket(Ticket&& other) noexcept
    : places_(std::move(other.places_)), number_(other.number_) {}

WaitingRoom::Ticket::~Ticket() { leave(); }

void WaitingRoom::Ticket::leave() {
  if (places_ == nullptr) {
    return;
  }
  std::optional<tcp::Stream> freed;  // Closed after the lock is released.
  {
    const std::lock_guard guard(places_->lock);
    if (const auto found = places_->held.find(number_); found != places_->held.end()) {
      freed.emplace(std::move(found->second));
      places_->held.erase(found);
    }
  }
  // Must follow the guard's block: this may be the last owner, and then the mutex is destroyed
  // here.
  places_.reset();
}

std::optional<WaitingRoom::Ticket> WaitingRoom::enter(const tcp::Stream& stream) {
  morvel_base::Result<tcp::Stream> second = stream.duplicate();
  if (!second.has_value()) {
    return std::nullopt;
  }
  std::optional<tcp::Stream> shut_out;
  std::uint64_t number = 0;
  {
    const std::lock_guard guard(places_->lock);
    // Without this test a room of no places would take begin() of an empty map below.
    if (places_->capacity == 0) {
      return std::nullopt;
    }
    if (places_->held.size() >= places_->capacity) {
      shut_out.emplace(std::move(places_->held.begin()->second));
      places_->held.erase(places_->held.begin());
    }
    number = places_->next++;
    places_->held.emplace(number, std::move(second).value());
  }
  if (shut_out.has_value()) {
    shut_out->shutdown();  // Its own thread's read fails and that thread ends.
  }
  return Ticket(places_, number);
}

std::size_t WaitingRoom::waiting() const {
  const std::lock_guard guard(places_->lock);
  return places_->held.size();
}

bool speaks_within(const tcp::Stream& stream, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Rounded up, so 0.4 ms left does not become 0 and end the wait early; below, the 0 replaces a
    // negative rest, which poll would take as waiting forever.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{stream.fd(), POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A poll error other than an interruption counts as silence.
    return ready > 0;
  }
}

}  // namespace morvel_network
