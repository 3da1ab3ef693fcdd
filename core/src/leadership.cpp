/*
 * Makes, checks and orders the stamps by which devices agree on a leader. `next` builds a stamp
 * from the wall clock and the previous stamp, and `newer_than` compares two of them without
 * looking at any clock. Reading from JSON checks the shape alone, so a received stamp needs
 * `validate` before it is compared or adopted.
 */
#include "core/src/leadership.h"

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "base/src/uuid.h"

namespace morvel_show_core::leadership {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kInvalid = "Leidende nummerkeuze ongeldig";
constexpr std::string_view kClockFull = "Leiderkeuzeklok is vol";

// Milliseconds since 1970 rounded down; 1 for any time before 1970, so that a clock set
// far back still gives a record that can be valid. 1970 exactly gives 0, which is not.
std::uint64_t clock_millis() {
  const auto since = morvel_base::clock::wall_now().time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return 1;
  }
  // The time is not negative at this point, so the cast to unsigned cannot turn it into a huge
  // number.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// The first field that differs decides: milliseconds 5 with counter 2 beats 5 with counter 1, but
// loses to 6 with counter 0. Equal stamps answer false both ways.
bool Leadership::newer_than(const Leadership& other) const {
  if (milliseconds != other.milliseconds) {
    return milliseconds > other.milliseconds;
  }
  if (counter != other.counter) {
    return counter > other.counter;
  }
  // std::string compares bytes as unsigned values, a prefix before the longer text.
  if (choice != other.choice) {
    return choice > other.choice;
  }
  return leader > other.leader;
}

Result<Leadership> Leadership::next(const std::optional<Leadership>& previous, std::string leader) {
  const std::uint64_t now = clock_millis();
  Leadership made;
  made.milliseconds = now;
  made.counter = 0;
  if (previous.has_value()) {
    TRY(previous->validate());
    // With a previous stamp of 5000 and counter 3, a clock at 6000 gives 6000 and counter 0, while
    // a clock at 5000 or 4000 gives 5000 and counter 4.
    if (now <= previous->milliseconds) {
      // One more would wrap the counter to 0 and make the new choice older than the one it
      // replaces.
      if (previous->counter == std::numeric_limits<std::uint32_t>::max()) {
        return Error(kClockFull);
      }
      made.milliseconds = previous->milliseconds;
      made.counter = previous->counter + 1;
    }
  }
  made.version = 1;
  made.leader = std::move(leader);
  // Two devices may arrive at the same milliseconds and counter; the random id then settles which
  // choice wins.
  made.choice = morvel_base::uuid::new_v4();
  TRY(made.validate());
  return made;
}

Result<Leadership> Leadership::legacy(std::string leader) {
  Leadership made;
  made.version = 1;
  // Copied before `leader` is moved from on the next line. With no clock or random id involved,
  // each device that builds this stamp for the same text gets an equal one.
  made.choice = leader;
  made.leader = std::move(leader);
  made.milliseconds = 1;
  made.counter = 0;
  TRY(made.validate());
  return made;
}

Result<void> Leadership::validate() const {
  if (version != 1 || !morvel_base::uuid::is_uuid(leader) || !morvel_base::uuid::is_uuid(choice) ||
      milliseconds < 1 || milliseconds > kMaxMilliseconds) {
    return Error(kInvalid);
  }
  return {};
}

bj::value Leadership::to_json() const {
  bj::object object;
  object.emplace("version", version);
  object.emplace("leader", leader);
  object.emplace("milliseconds", milliseconds);
  object.emplace("counter", counter);
  object.emplace("choice", choice);
  return object;
}

Result<Leadership> Leadership::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"version", "leader", "milliseconds", "counter",
                                                 "choice"};
  enum Field : std::size_t { kVersion, kLeader, kMilliseconds, kCounter, kChoice };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Leadership read;
  // A version of 2 or a leader that is no UUID passes here and is refused only by `validate`.
  read.version = TRY(fields.integer<std::uint8_t>(kVersion));
  read.leader = TRY(fields.text(kLeader));
  read.milliseconds = TRY(fields.integer<std::uint64_t>(kMilliseconds));
  read.counter = TRY(fields.integer<std::uint32_t>(kCounter));
  read.choice = TRY(fields.text(kChoice));
  return read;
}

}  // namespace morvel_show_core::leadership
