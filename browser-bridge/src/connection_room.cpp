#include "browser-bridge/src/connection_room.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace morvel_browser_bridge::room {

struct Room::Shared {
  struct Entry {
    Source source;
    Clock::time_point since;
    std::weak_ptr<Occupant> occupant;
    bool heard = false;
    bool kept = false;
    bool given_up = false;
  };

  explicit Shared(Limits given) : limits(given) {}

  const Limits limits;
  mutable std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;  // Guarded by mutex; by number: the oldest first.
  std::uint64_t next = 0;                  // Guarded by mutex.

  // The places held by each address, those given up not counted. The caller holds mutex.
  std::map<Source, std::size_t> held_by_source() const {
    std::map<Source, std::size_t> counts;
    for (const auto& [number, entry] : entries) {
      if (!entry.given_up) {
        ++counts[entry.source];
      }
    }
    return counts;
  }

  // Gives up the oldest place of `source` that may leave: silent ones first, then the others;
  // with `silent_whatever_age` a silent place leaves even within its grace. Each occupant
  // asked is kept in `asked`, to be let go after the lock: the last reference to a connection
  // ends it, and its place then takes the lock. The caller holds mutex.
  bool give_up_oldest(const Source& source, Clock::time_point now, bool silent_whatever_age,
                      std::vector<std::shared_ptr<Occupant>>& asked) {
    for (const bool silent_only : {true, false}) {
      for (auto& [number, entry] : entries) {
        if (entry.source != source || entry.given_up || entry.kept ||
            (silent_only && entry.heard)) {
          continue;
        }
        const bool young = now - entry.since < limits.grace;
        if (young && !(silent_only && silent_whatever_age)) {
          continue;
        }
        std::shared_ptr<Occupant> occupant = entry.occupant.lock();
        if (!occupant) {
          continue;
        }
        asked.push_back(occupant);
        if (occupant->busy()) {
          continue;
        }
        entry.given_up = true;
        occupant->leave();
        return true;
      }
    }
    return false;
  }

  // At the limit, the addresses holding at least `at_least` places give up their oldest that
  // may leave, the one holding the most first. The caller holds mutex.
  bool room_from_others(std::size_t at_least, Clock::time_point now,
                        std::vector<std::shared_ptr<Occupant>>& asked) {
    std::vector<std::pair<std::size_t, Source>> largest;
    for (const auto& [source, count] : held_by_source()) {
      if (count >= at_least) {
        largest.emplace_back(count, source);
      }
    }
    std::stable_sort(largest.begin(), largest.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [count, source] : largest) {
      if (give_up_oldest(source, now, false, asked)) {
        return true;
      }
    }
    return false;
  }

  std::size_t taken() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(),
                      [](const auto& numbered) { return !numbered.second.given_up; }));
  }
};

Room::Room(Limits limits) : shared_(std::make_shared<Shared>(limits)) {}

bool Room::make_room() {
  std::vector<std::shared_ptr<Occupant>> asked;  // Let go after the lock.
  const std::lock_guard lock(shared_->mutex);
  if (shared_->taken() < shared_->limits.places) {
    return true;
  }
  return shared_->room_from_others(1, Clock::now(), asked);
}

std::optional<Room::Place> Room::enter(const Source& source, std::weak_ptr<Occupant> occupant) {
  std::vector<std::shared_ptr<Occupant>> asked;  // Let go after the lock.
  const std::lock_guard lock(shared_->mutex);
  const Clock::time_point now = Clock::now();
  const auto counts = shared_->held_by_source();
  const auto own = counts.find(source);
  const std::size_t held = own == counts.end() ? 0 : own->second;
  if (held >= shared_->limits.per_source) {
    // The address's own silent places go first, however young: a newcomer of a flooding
    // address is not turned away for the flood's places.
    if (!shared_->give_up_oldest(source, now, true, asked)) {
      return std::nullopt;
    }
  } else if (shared_->taken() >= shared_->limits.places &&
             !shared_->room_from_others(held + 2, now, asked)) {
    return std::nullopt;
  }
  const std::uint64_t number = shared_->next++;
  shared_->entries.emplace(number, Shared::Entry{source, now, std::move(occupant)});
  return Place(shared_, number);
}

std::size_t Room::size() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

Room::Place::Place(std::shared_ptr<Shared> shared, std::uint64_t number)
    : shared_(std::move(shared)), number_(number) {}

Room::Place::Place(Place&& other) noexcept
    : shared_(std::move(other.shared_)), number_(other.number_) {}

Room::Place& Room::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    number_ = other.number_;
  }
  return *this;
}

Room::Place::~Place() { release(); }

void Room::Place::release() {
  if (shared_) {
    const std::lock_guard lock(shared_->mutex);
    shared_->entries.erase(number_);
  }
  shared_.reset();
}

void Room::Place::occupy(std::weak_ptr<Occupant> occupant) {
  if (shared_) {
    const std::lock_guard lock(shared_->mutex);
    if (const auto found = shared_->entries.find(number_); found != shared_->entries.end()) {
      found->second.occupant = std::move(occupant);
    }
  }
}

void Room::Place::heard() {
  if (shared_) {
    const std::lock_guard lock(shared_->mutex);
    if (const auto found = shared_->entries.find(number_); found != shared_->entries.end()) {
      found->second.heard = true;
    }
  }
}

void Room::Place::keep() {
  if (shared_) {
    const std::lock_guard lock(shared_->mutex);
    if (const auto found = shared_->entries.find(number_); found != shared_->entries.end()) {
      found->second.kept = true;
    }
  }
}

}  // namespace morvel_browser_bridge::room
