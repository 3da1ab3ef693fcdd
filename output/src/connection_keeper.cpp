/*
 * Walks the wanted MIDI targets through the sender's connect and turns the outcome into a status
 * object and a time for the next attempt. poll decides whether anything is due: a changed list
 * starts afresh, an unchanged one waits until next_attempt_. attempt then does the walk, asks the
 * caller's recheck before each connect and once after, and sets status_ and next_attempt_
 * together. Nothing here runs by itself, so poll has to be called repeatedly.
 */
#include "output/src/connection_keeper.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/src/clock.h"

namespace morvel_output::native_midi {
namespace {

namespace bj = boost::json;

constexpr std::chrono::milliseconds kWaitingPause{200};
constexpr std::chrono::seconds kReadyPause{1};
constexpr std::uint32_t kMaxDoublings = 5;
constexpr std::chrono::seconds kMaxBackOff{30};

// Keys in ascending byte order, as every status object the program builds.
bj::object report(bool enabled, const std::optional<std::string>& error, std::string_view phase) {
  bj::object status;
  status.emplace("enabled", enabled);
  status.emplace("error", error.has_value() ? bj::value(*error) : bj::value(nullptr));
  status.emplace("phase", phase);
  return status;
}

bool allowed(const ConnectRecheck& recheck) { return recheck.may_connect && recheck.may_connect(); }

// 2, 4, 8, 16 and then 30 seconds.
std::chrono::seconds back_off(std::uint32_t failures) {
  // Capping the exponent keeps the shift small however long the failures go on: 3 failures give 8
  // seconds, while 5 or more give 32, which the next line cuts to 30.
  const std::chrono::seconds doubled{std::int64_t{1} << std::min(failures, kMaxDoublings)};
  return std::min(doubled, kMaxBackOff);
}

}  // namespace

ConnectionKeeper::ConnectionKeeper() : status_(report(false, std::nullopt, "off")) {}

void ConnectionKeeper::poll(Sender& sender, std::vector<Target> wanted, Instant now,
                            const ConnectRecheck& recheck) {
  // The lists compare in order, so the same targets in another order count as a change.
  if (wanted == targets_) {
    if (targets_.empty()) {
      status_ = report(false, std::nullopt, "off");
      return;
    }
    if (next_attempt_.has_value() && now < *next_attempt_) {
      return;
    }
  } else {
    if (!targets_.empty()) {
      sender.disconnect();
    }
    targets_ = std::move(wanted);
    next_attempt_.reset();
    failures_ = 0;
    if (targets_.empty()) {
      status_ = report(false, std::nullopt, "off");
      return;
    }
  }
  attempt(sender, now, recheck);
}

void ConnectionKeeper::attempt(Sender& sender, Instant now, const ConnectRecheck& recheck) {
  const Instant started = morvel_base::clock::monotonic_now();
  std::optional<std::string> refusal;
  for (const Target& target : targets_) {
    if (!allowed(recheck)) {
      break;
    }
    const morvel_base::Result<void> connected = sender.connect(target);
    if (!connected.has_value()) {
      refusal = connected.error();
      break;
    }
  }
  // The pause counts from the end of the walk: connects may block for seconds.
  const auto elapsed = morvel_base::clock::monotonic_now() - started;
  // This answer outranks a refused connect: losing permission halfway also drops the targets that
  // did connect, and failures_ stays as it was.
  if (!allowed(recheck)) {
    sender.disconnect();
    status_ = report(false, std::nullopt, "waiting");
    next_attempt_ = now + elapsed + kWaitingPause;
    return;
  }
  if (!refusal.has_value()) {
    failures_ = 0;
    status_ = report(true, std::nullopt, "ready");
    next_attempt_ = now + elapsed + kReadyPause;
    return;
  }
  // Wrapping to 0 would shorten the pause to 1 second, so the count stops at its maximum.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) {
    ++failures_;
  }
  const std::chrono::seconds pause = back_off(failures_);
  status_ = report(true, refusal, "retrying");
  status_.emplace("retry_seconds", pause.count());
  next_attempt_ = now + elapsed + pause;
}

}  // namespace morvel_output::native_midi
