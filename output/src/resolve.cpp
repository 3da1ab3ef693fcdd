/*
 * Walks a trigger plan event by event: picks the route keys, looks each up in the route list,
 * settles an address, encodes the payload and stores one packet per piece. The first failing step
 * ends the whole call, so a caller gets all packets of a plan or none. The list is sorted by time
 * only at the end, because plan order decides both which problem is reported and how packets of
 * equal time are ordered. The job stamp and the permission check stand apart from that path.
 */
#include "output/src/resolve.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/ip/address_v4.hpp>

#include "base/src/json.h"
#include "base/src/sha256.h"
#include "output/src/codec.h"

namespace morvel_output {
namespace {

using morvel_base::Error;
using morvel_base::Result;
using morvel_show_core::trigger::Event;
using morvel_show_core::trigger::Plan;
namespace trigger = morvel_show_core::trigger;
namespace midi = morvel_show_core::midi;

constexpr std::string_view kRtpMidi = "rtp_midi";
constexpr std::string_view kNativeMidi = "android_midi";

// The keys of the routes `event` goes to, in sending order.
Result<std::vector<std::string>> route_keys(const Event& event, std::span<const Route> routes) {
  if (event.osc.has_value()) {
    return std::vector<std::string>{"osc:" + event.osc->device};
  }
  if (const auto* named = std::get_if<trigger::Route::Named>(&event.route.kind)) {
    return std::vector<std::string>{"midi:named:" + named->port};
  }
  if (const auto* destination = std::get_if<midi::Destination>(&event.route.kind)) {
    return std::vector<std::string>{"midi:destination:" + destination->id};
  }
  std::vector<std::string> keys;
  for (const Route& route : routes) {
    if (route.broadcast && route.transport == kRtpMidi) {
      keys.push_back(route.key);
    }
  }
  // Without this refusal the event would yield no packets and drop out of the job unnoticed.
  if (keys.empty()) {
    return Error(kNoBroadcastRoute);
  }
  return keys;
}

// A destination's route must still speak the protocol the destination was made for.
Result<void> check_destination(const Event& event, const Route& route) {
  const auto* destination = std::get_if<midi::Destination>(&event.route.kind);
  if (destination == nullptr || destination->transport == route.transport) {
    return {};
  }
  return Error("Protocol van bestemming '" + destination->name +
               "' is veranderd; stel de lokale route opnieuw in");
}

// Where `route` sends: a native device through the platform's sender, or a checked network
// address.
Result<Endpoint> address_of(const Route& route, const Browser* browser,
                            const native_midi::Sender* native_sender) {
  if (route.transport == kNativeMidi) {
    if (native_sender == nullptr) {
      return Error(kNoNativeSender);
    }
    if (!route.android.has_value()) {
      return Error(kNoNativeTarget);
    }
    TRY(route.android->validate());
    // A placeholder that fills the packet's address fields; the device in the packet's `android`
    // field is the real target. It returns before the checks below, which would refuse port 0.
    return Endpoint{boost::asio::ip::address_v4::loopback(), 0};
  }
  const Endpoint endpoint = TRY(route_endpoint(route, browser));
  // An AppleMIDI session takes data on the port after its control port.
  const bool no_data_port =
      route.transport == kRtpMidi && endpoint.port == std::numeric_limits<std::uint16_t>::max();
  // For AppleMIDI, 65534 is the highest usable control port, as its data then goes to 65535; a
  // control port of 65535 leaves no number for the data port. OSC has no second port and may use
  // 65535.
  if (endpoint.port == 0 || no_data_port || !is_local_ipv4(endpoint.host)) {
    return Error(kBadAddress);
  }
  return endpoint;
}

// What `event` sends over `transport`, one payload per packet.
Result<std::vector<codec::Bytes>> payloads(const Event& event, std::string_view transport) {
  if (event.osc.has_value()) {
    codec::Bytes message = TRY(codec::osc(*event.osc));
    std::vector<codec::Bytes> one;
    one.push_back(std::move(message));
    return one;
  }
  std::vector<codec::Bytes> commands = TRY(codec::midi_commands(event.bytes));
  if (transport == kNativeMidi) {
    return commands;  // The platform's sender takes a SysEx whole.
  }
  std::vector<codec::Bytes> pieces;
  pieces.reserve(commands.size());
  for (const codec::Bytes& command : commands) {
    for (codec::Bytes& segment : codec::segments(command)) {
      pieces.push_back(std::move(segment));
    }
  }
  return pieces;
}

}  // namespace

Result<std::vector<journal::Packet>> resolve(std::span<const Route> routes, Browser* browser,
                                             const native_midi::Sender* native_sender,
                                             const Plan& plan) {
  if (browser != nullptr) {
    // Must come before the loop, since the addresses of found sessions are looked up there.
    browser->poll();
  }
  std::vector<journal::Packet> packets;
  // Past the limit the rest of the plan is still checked, so that an earlier problem keeps
  // its own sentence, but no more packets are kept.
  std::size_t count = 0;
  for (const Event& event : plan.events) {
    const std::vector<std::string> keys = TRY(route_keys(event, routes));
    for (const std::string& key : keys) {
      // The pointer refers into `routes`. What a packet needs is copied out of it below, so the
      // packets stay usable after the route list changes.
      const Route* route = TRY(find_route(routes, key));
      TRY(check_destination(event, *route));
      const Endpoint endpoint = TRY(address_of(*route, browser, native_sender));
      std::vector<codec::Bytes> pieces = TRY(payloads(event, route->transport));
      for (codec::Bytes& piece : pieces) {
        // The count keeps rising past the limit while storing stops: one piece too many ends with
        // a count of kMaxPackets + 1 and kMaxPackets packets held, which is how the check after
        // the loop can tell a full plan from an oversized one.
        if (++count > journal::kMaxPackets) {
          continue;
        }
        journal::Packet packet;
        packet.at_ms = event.at_ms;
        // The route's name, not the key it was found by.
        packet.route = route->name;
        packet.transport = route->transport;
        packet.host = endpoint.host;
        packet.port = endpoint.port;
        packet.bytes = std::move(piece);
        packet.android = route->android;
        packets.push_back(std::move(packet));
      }
    }
  }
  if (count > journal::kMaxPackets) {
    return Error(kPlanTooLarge);
  }
  // Events listed at 500, 200 and 500 ms come out as 200, 500, 500, with the two at 500 still in
  // plan order. Stability also keeps the segments of one SysEx in sequence, since they share a
  // time.
  std::stable_sort(
      packets.begin(), packets.end(),
      [](const journal::Packet& a, const journal::Packet& b) { return a.at_ms < b.at_ms; });
  return packets;
}

std::string stamp(const morvel_show_core::Controller& controller) {
  return morvel_base::sha256::hex(morvel_base::json::canonical_text(controller.output_context()));
}

Result<void> role(BandLink& band) {
  // Asked before the cue permission, so a restricted device gets the restriction's sentence even
  // when it lacks the cue role too.
  const bool restricted = TRY(band.output_restricted());
  if (restricted) {
    return Error(kOutputRestricted);
  }
  return band.cue_permission();
}

}  // namespace morvel_output
