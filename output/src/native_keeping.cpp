/*
 * Each step copies what it needs from the shared state, works out without the lock which devices
 * may stay connected, and has the keeper act on that list. The state lock is taken in short
 * separate stretches, since asking the band and polling the keeper both happen with it free. An
 * empty list still goes to the keeper, because that is how held connections are released.
 */
#include "output/src/native_keeping.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "output/src/resolve.h"

namespace morvel_output {

namespace bj = boost::json;

namespace {

bool is_true(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

// What the step copies out of the state before it works without the lock.
struct Snapshot {
  std::shared_ptr<native_midi::Sender> sender;
  std::shared_ptr<BandLink> peer;
  std::vector<Route> routes;
  bool start_problem = false;
};

}  // namespace

bool native_leader(BandLink& band) {
  const morvel_base::Result<bj::value> status = band.status();
  if (!status.has_value() || !status->is_object()) {
    return false;
  }
  if (!is_true(status->get_object(), "enabled") || !is_true(status->get_object(), "publish")) {
    return false;
  }
  return role(band).has_value();
}

std::vector<native_midi::Target> kept_targets(std::span<const Route> routes) {
  std::vector<native_midi::Target> wanted;
  for (const Route& route : routes) {
    if (route.transport != "android_midi" || !route.android.has_value() ||
        route.android->ble_name != kKeptDeviceName) {
      continue;
    }
    // Equality covers all five fields, so routes to one device on ports 0 and 1 give two targets.
    if (std::find(wanted.begin(), wanted.end(), *route.android) == wanted.end()) {
      wanted.push_back(*route.android);
    }
  }
  return wanted;
}

void keep_native_connection(morvel_base::Guarded<Inner>& shared, const ArmState& arm,
                            const Gateway& gateway, native_midi::ConnectionKeeper& keeper) {
  Snapshot snapshot;
  {
    auto state = shared.lock();
    if (!state.has_value()) {
      return;
    }
    // The shared pointers keep the sender and the band link alive after the lock is released, even
    // if the state drops its own.
    snapshot = {(*state)->native_sender, (*state)->peer, (*state)->routes, (*state)->start_problem};
  }
  if (snapshot.sender == nullptr) {
    return;
  }
  const std::uint64_t generation = arm.generation.load();
  // Checked here and again whenever the keeper calls may_connect, so permission can lapse midway:
  // a generation going from 7 to 8 makes it false. It captures locals by reference and must not
  // outlive this call.
  const auto allowed = [&] {
    return !arm.stop.load() && !arm.sleep.load() && !gateway.standalone() &&
           arm.generation.load() == generation && !snapshot.start_problem &&
           native_leader(*snapshot.peer);
  };
  std::vector<native_midi::Target> wanted;
  if (allowed()) {
    wanted = kept_targets(snapshot.routes);
  }
  // Published before the poll, which may block while connecting, so readers can see the attempt
  // under way.
  if (!wanted.empty() && !is_true(keeper.status(), "enabled")) {
    auto state = shared.lock();
    if (state.has_value()) {
      (*state)->native_connection =
          bj::object{{"enabled", true}, {"phase", "connecting"}, {"error", nullptr}};
    }
  }
  keeper.poll(*snapshot.sender, std::move(wanted), morvel_base::clock::monotonic_now(),
              {.may_connect = allowed});
  auto state = shared.lock();
  if (state.has_value()) {
    (*state)->native_connection = keeper.status();
  }
}

}  // namespace morvel_output
