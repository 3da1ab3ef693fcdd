/*
 * Checks how a plan of timed events becomes the list of packets to send. The helpers build routes
 * and events, resolve_plain() wraps them in a plan and resolves it, and summary() reduces the
 * packets to comparable lines. Resolution finds routes by key, encodes the bytes, checks the
 * address, sorts by time and limits the total, and the first problem in plan order gives the
 * refusal. The last tests cover two neighbours of this step: role(), which decides whether cues
 * may be sent, and stamp(), a digest that moves when the output context changes.
 */
#include "output/src/resolve.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/sha256.h"
#include "core/src/midi.h"
#include "core/tests/library_fixture.h"
#include "output/src/codec.h"
#include "output/tests/scripted_session_events.h"

namespace morvel_output {
namespace {

namespace trigger = morvel_show_core::trigger;
namespace midi = morvel_show_core::midi;
using boost::asio::ip::address_v4;
using journal::Packet;
using morvel_base::Result;

// Shared by destination() and the route keys "midi:destination:<id>", which have to agree for a
// route to be found.
constexpr std::string_view kDestinationId = "6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// Throws on malformed text, so a typing error in a test address ends that test at once.
address_v4 ip(std::string_view text) { return boost::asio::ip::make_address_v4(std::string(text)); }

// Without a host the route keeps its host unset, which the refusal cases use for a route that has
// no address at all.
Route network_route(std::string key, std::string name, std::string transport,
                    std::optional<std::string_view> host, std::uint16_t port,
                    bool broadcast = false) {
  Route route;
  route.key = std::move(key);
  route.name = std::move(name);
  route.transport = std::move(transport);
  if (host.has_value()) {
    route.host = ip(*host);
  }
  route.port = port;
  route.broadcast = broadcast;
  return route;
}

// Broadcast is off by default, so such a route takes no part in an all-ports event unless a test
// asks for it.
Route rtp(std::string key, std::string name, std::string_view host = "192.168.1.20",
          std::uint16_t port = 5004, bool broadcast = false) {
  return network_route(std::move(key), std::move(name), "rtp_midi", host, port, broadcast);
}

native_midi::Target usb_target() {
  native_midi::Target target;
  target.usb_name = "USB Keys";
  target.port = 2;
  return target;
}

// Host and port stay at their defaults, since a native route is reached through its device. The
// target may be left out to test that refusal.
Route native(std::string key, std::string name, std::optional<native_midi::Target> target) {
  Route route;
  route.key = std::move(key);
  route.name = std::move(name);
  route.transport = "android_midi";
  route.android = std::move(target);
  return route;
}

trigger::Event midi_event(std::uint32_t at_ms, trigger::Route route,
                          std::vector<std::uint8_t> bytes) {
  trigger::Event event;
  event.at_ms = at_ms;
  event.route = std::move(route);
  event.bytes = std::move(bytes);
  return event;
}

// Found under the key "midi:named:<port>"; a name without such a route is a refusal.
trigger::Route named(std::string port) { return {trigger::Route::Named{std::move(port)}}; }
trigger::Route all_ports() { return {trigger::Route::AllPorts{}}; }
// The event carries the transport it was planned for, so that resolution can notice when the local
// route under the same id now uses another one.
trigger::Route destination(std::string transport) {
  return {midi::Destination{std::string(kDestinationId), "Pedaal", std::move(transport)}};
}

trigger::Osc osc_message(std::string device, std::string address) {
  trigger::Osc message;
  message.device = std::move(device);
  message.address = std::move(address);
  message.value = trigger::OscValue{std::int32_t{3}};
  return message;
}

// The bytes stay empty. That is allowed only because the event has an OSC message; a MIDI event
// without bytes is refused.
trigger::Event osc_event(std::uint32_t at_ms, trigger::Route route, trigger::Osc message) {
  trigger::Event event;
  event.at_ms = at_ms;
  event.route = std::move(route);
  event.osc = std::move(message);
  return event;
}

// The song and the mode are fixed, so the tests differ only in their events.
trigger::Plan plan_of(std::vector<trigger::Event> events) {
  trigger::Plan plan;
  plan.song_id = "30000000-0000-4000-8000-000000000000";
  plan.events = std::move(events);
  plan.mode = std::string(trigger::kSimulation);
  return plan;
}

// Builds F0, filler and F7 with a total of size bytes, for a size of at least 2. The filler stays
// below 128, because a higher byte would read as a status byte inside the SysEx. For 2,000 the
// loop stops at 1,999 bytes and F7 completes it.
std::vector<std::uint8_t> sysex(std::size_t size) {
  std::vector<std::uint8_t> bytes{0xF0};
  while (bytes.size() + 1 < size) {
    bytes.push_back(static_cast<std::uint8_t>(bytes.size() % 128));
  }
  bytes.push_back(0xF7);
  return bytes;
}

// A platform sender that is only ever asked whether it exists: resolution sends nothing.
class IdleSender final : public native_midi::Sender {
 public:
  boost::json::value status() override { return nullptr; }
  Result<void> connect(const native_midi::Target&) override { return {}; }
  Result<void> send(const native_midi::Target&, std::span<const std::uint8_t>) override {
    return {};
  }
  void disconnect() override {}
};

// Without a browser a route that names a service cannot be resolved, and without a sender neither
// can a native route; tests of those pass what they need.
Result<std::vector<Packet>> resolve_plain(const std::vector<Route>& routes,
                                          std::vector<trigger::Event> events,
                                          const native_midi::Sender* sender = nullptr) {
  return resolve(routes, nullptr, sender, plan_of(std::move(events)));
}

// Each packet as "<route> <bytes in hex>", in order.
std::vector<std::string> summary(const std::vector<Packet>& packets) {
  // Route and bytes go into one line, so a single vector comparison checks content, count and
  // order together.
  std::vector<std::string> lines;
  for (const Packet& packet : packets) {
    lines.push_back(packet.route + " " + morvel_base::sha256::to_hex(packet.bytes));
  }
  return lines;
}

TEST(Resolve, FillsEachPacketFromItsEventAndRoute) {
  // Key and name differ on purpose, to show which of the two ends up in the packet.
  const std::vector<Route> routes{rtp("midi:named:Keys", "Toetsen", "10.0.0.7", 5004)};
  const Result<std::vector<Packet>> packets =
      resolve_plain(routes, {midi_event(250, named("Keys"), {0xC0, 0x05})});
  ASSERT_TRUE(packets.has_value()) << packets.error();
  ASSERT_EQ(packets->size(), 1u);
  const Packet& packet = packets->front();
  EXPECT_EQ(packet.at_ms, 250u);
  EXPECT_EQ(packet.route, "Toetsen");  // The name, not the key.
  EXPECT_EQ(packet.transport, "rtp_midi");
  EXPECT_EQ(packet.host, ip("10.0.0.7"));
  EXPECT_EQ(packet.port, 5004);
  EXPECT_EQ(packet.bytes, (std::vector<std::uint8_t>{0xC0, 0x05}));
  EXPECT_FALSE(packet.android.has_value());
}

TEST(Resolve, AllPortsSendsRouteByRouteToTheBroadcastRtpMidiRoutes) {
  // X is left out because it does not broadcast, and Mixer because it is an OSC route, although it
  // does broadcast.
  const std::vector<Route> routes{
      rtp("midi:named:A", "A", "192.168.1.10", 5004, true),
      rtp("midi:named:X", "X", "192.168.1.11", 5004, false),
      network_route("osc:Mixer", "Mixer", "osc", "192.168.1.12", 9000, true),
      rtp("midi:named:B", "B", "192.168.1.13", 5004, true),
  };
  const Result<std::vector<Packet>> packets =
      resolve_plain(routes, {midi_event(0, all_ports(), {0xC0, 0x05, 0xB0, 0x07, 0x64})});
  ASSERT_TRUE(packets.has_value()) << packets.error();
  // The five bytes hold two commands, C0 05 and B0 07 64. With two routes that makes four packets,
  // and A gets both its commands before B gets its first.
  EXPECT_EQ(summary(*packets),
            (std::vector<std::string>{"A c005", "A b00764", "B c005", "B b00764"}));
}

TEST(Resolve, AnOscEventGoesToItsDevicesRouteWhateverItsRouteSays) {
  // The device is called Mixer and its route Menger: the device name forms the key, and the packet
  // shows the route's name.
  const std::vector<Route> routes{
      rtp("midi:named:A", "A", "192.168.1.10", 5004, true),
      network_route("osc:Mixer", "Menger", "osc", "192.168.1.12", 9000),
  };
  const trigger::Osc message = osc_message("Mixer", "/scene/recall");
  // The expected bytes come from the codec itself, so this test is about where the message goes
  // and not about its encoding.
  const Result<codec::Bytes> expected = codec::osc(message);
  ASSERT_TRUE(expected.has_value());
  // Either of these routes would take a MIDI event to A, which makes it visible that the OSC
  // message ignores them.
  for (const trigger::Route& route : {all_ports(), named("A")}) {
    const Result<std::vector<Packet>> packets =
        resolve_plain(routes, {osc_event(10, route, message)});
    ASSERT_TRUE(packets.has_value()) << packets.error();
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ(packets->front().route, "Menger");
    EXPECT_EQ(packets->front().transport, "osc");
    EXPECT_EQ(packets->front().port, 9000);
    EXPECT_EQ(packets->front().bytes, *expected);
  }
}

TEST(Resolve, SortsByTimeAndKeepsPlanOrderAtEqualTimes) {
  // The events come in at 0, 0, 500 and 100 ms. Sorting moves only the last two, and the two at 0
  // ms keep their order, so a program change planned first is also sent first.
  const std::vector<Route> routes{rtp("midi:named:K", "K")};
  const Result<std::vector<Packet>> packets =
      resolve_plain(routes, {
                                midi_event(0, named("K"), {0xC0, 0x01}),
                                midi_event(0, named("K"), {0xC0, 0x02}),
                                midi_event(500, named("K"), {0xC0, 0x03}),
                                midi_event(100, named("K"), {0xC0, 0x04}),
                            });
  ASSERT_TRUE(packets.has_value()) << packets.error();
  EXPECT_EQ(summary(*packets), (std::vector<std::string>{"K c001", "K c002", "K c004", "K c003"}));
  std::vector<std::uint32_t> times;
  for (const Packet& packet : *packets) {
    times.push_back(packet.at_ms);
  }
  EXPECT_EQ(times, (std::vector<std::uint32_t>{0, 0, 100, 500}));
}

TEST(Resolve, SplitsCommandsAndSegmentsSysExExceptForNativeRoutes) {
  // Needed for the cases with a native route, which is refused when there is no sender.
  const IdleSender sender;
  const std::vector<Route> routes{
      rtp("midi:named:Net", "Net"),
      // A MIDI event reaches a route of another network transport by its key.
      network_route("midi:named:Desk", "Desk", "osc", "192.168.1.30", 9000),
      native("midi:named:Usb", "Usb", usb_target()),
  };
  struct Case {
    std::string_view name;
    std::string port;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> sizes;
  };
  // Running status leaves out a repeated 0x90; written out, the 5 bytes become two commands of 3.
  // A SysEx of 2,000 bytes becomes 1,024 + 978 = 2,002, two more than it had, which matches the
  // markers RTP MIDI puts at a cut: a closing F0 and an opening F7. A native device gets the SysEx
  // whole.
  const Case cases[] = {
      {"running status written out", "Net", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {3, 3}},
      {"SysEx of 2,000 bytes over AppleMIDI", "Net", sysex(2'000), {1'024, 978}},
      {"SysEx of exactly 1,024 bytes", "Net", sysex(1'024), {1'024}},
      {"SysEx over another network transport", "Desk", sysex(2'000), {1'024, 978}},
      {"SysEx of 2,000 bytes to a native device", "Usb", sysex(2'000), {2'000}},
      {"commands to a native device", "Usb", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Packet>> packets =
        resolve_plain(routes, {midi_event(40, named(c.port), c.bytes)}, &sender);
    ASSERT_TRUE(packets.has_value()) << packets.error();
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    for (const Packet& packet : *packets) {
      // Pieces of one event share its time, so they stay together and in order when the packets
      // are sorted.
      EXPECT_EQ(packet.at_ms, 40u);
      sizes.push_back(packet.bytes.size());
      joined.insert(joined.end(), packet.bytes.begin(), packet.bytes.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    // Only an undivided message can be compared with its input, because splitting adds a status
    // byte or the markers at a cut.
    if (c.sizes.size() == 1) {
      EXPECT_EQ(joined, c.bytes);
    }
  }
}

TEST(Resolve, ANativeRouteGoesToLoopbackPortZeroWithItsDevice) {
  const IdleSender sender;
  // The key is built from the destination's id, so this also covers the lookup of a destination
  // instead of a named port.
  const std::vector<Route> routes{
      native("midi:destination:" + std::string(kDestinationId), "Pedaal", usb_target())};
  const Result<std::vector<Packet>> packets =
      resolve_plain(routes, {midi_event(0, destination("android_midi"), {0xC0, 0x01})}, &sender);
  ASSERT_TRUE(packets.has_value()) << packets.error();
  ASSERT_EQ(packets->size(), 1u);
  // A native packet needs no network address, so loopback and port 0 only fill those fields; the
  // device in the packet tells where it goes.
  EXPECT_EQ(packets->front().host, address_v4::loopback());
  EXPECT_EQ(packets->front().port, 0);
  EXPECT_EQ(packets->front().android, usb_target());
}

TEST(Resolve, AServiceRouteSendsToTheSessionFoundJustBefore) {
  const std::string service = "Rack._apple-midi._udp.local.";
  // The fixed host and port are filled in as well, to show that they are not used as a fallback
  // once the route names a service.
  Route route = rtp("midi:named:Rack", "Rack", "192.168.1.99", 7000);
  route.service = service;
  const std::vector<Route> routes{route};
  const trigger::Plan plan = plan_of({midi_event(0, named("Rack"), {0xC0, 0x01})});
  const std::string missing = "MIDI-sessie 'Rack' nog niet gevonden";

  // No browser and a browser that has found nothing yet give the same sentence, because for the
  // user the session is missing in both cases.
  const Result<std::vector<Packet>> without_browser = resolve(routes, nullptr, nullptr, plan);
  ASSERT_FALSE(without_browser.has_value());
  EXPECT_EQ(without_browser.error(), missing);

  // The script is shared, so the test can still add events after the browser has taken ownership
  // of the object that plays them.
  auto script = std::make_shared<testing::SessionScript>();
  Browser browser(std::make_unique<testing::ScriptedSessionEvents>(script));
  const Result<std::vector<Packet>> not_found = resolve(routes, &browser, nullptr, plan);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error(), missing);

  // Announced but not yet taken in: resolution polls the browser first.
  script->events.push_back(session_event::Resolved{service, 5010, {ip("10.1.2.3")}, {}, {}});
  const Result<std::vector<Packet>> found = resolve(routes, &browser, nullptr, plan);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().host, ip("10.1.2.3"));
  EXPECT_EQ(found->front().port, 5010);
}

TEST(Resolve, AcceptsOnlyLocalAddressesAndUsablePorts) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string transport;
    bool accepted;
  };
  const Case cases[] = {
      {"172.31.0.1", 5004, "rtp_midi", true},     {"172.32.0.1", 5004, "rtp_midi", false},
      {"192.168.1.255", 5004, "rtp_midi", false}, {"10.0.0.0", 5004, "rtp_midi", false},
      {"8.8.8.8", 5004, "rtp_midi", false},       {"169.254.3.4", 5004, "rtp_midi", true},
      {"127.0.0.1", 5004, "rtp_midi", true},      {"10.0.0.1", 0, "osc", false},
      {"10.0.0.1", 0, "rtp_midi", false},         {"10.0.0.1", 65535, "rtp_midi", false},
      {"10.0.0.1", 65535, "osc", true},           {"10.0.0.1", 65534, "rtp_midi", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " " + c.transport);
    // The key stays a MIDI one for the OSC transport too, so the same event reaches every case and
    // only the address and the port decide.
    const std::vector<Route> routes{
        network_route("midi:named:K", "K", c.transport, c.host, c.port)};
    const Result<std::vector<Packet>> packets =
        resolve_plain(routes, {midi_event(0, named("K"), {0xC0, 0x01})});
    EXPECT_EQ(packets.has_value(), c.accepted);
    // EXPECT_EQ does not stop the test, so the error is read only if there really is one.
    if (!c.accepted && !packets.has_value()) {
      EXPECT_EQ(packets.error(), kBadAddress);
    }
  }
}

TEST(Resolve, RefusesWithTheSentenceOfTheFirstProblem) {
  const IdleSender sender;
  const std::string destination_key = "midi:destination:" + std::string(kDestinationId);
  native_midi::Target blank;
  // Not empty but only spaces, to show that a blank device name does not count as a name.
  blank.usb_name = "  ";
  // An OSC address has to begin with a slash; this one does not.
  trigger::Osc bad_osc = osc_message("Mixer", "scene");
  struct Case {
    std::string_view name;
    std::vector<Route> routes;
    std::vector<trigger::Event> events;
    const native_midi::Sender* sender;
    std::string sentence;
  };
  // Each case has one problem, apart from the last, and gets a sender wherever its absence would
  // otherwise be the refusal. In the last case B at 5 ms stands before C at 1 ms in the plan, and
  // the sentence names B: problems are found in plan order, before the packets are sorted.
  const std::vector<Case> cases{
      {"all ports without a broadcast AppleMIDI route",
       {rtp("midi:named:A", "A"), network_route("osc:M", "M", "osc", "192.168.1.2", 9000, true)},
       {midi_event(0, all_ports(), {0xC0, 0x01})},
       nullptr,
       std::string(kNoBroadcastRoute)},
      {"no route for the key",
       {rtp("midi:named:A", "A")},
       {midi_event(0, named("B"), {0xC0, 0x01})},
       nullptr,
       "Uitvoerroute ontbreekt: midi:named:B"},
      {"no route for an OSC device",
       {rtp("midi:named:A", "A")},
       {osc_event(0, named("A"), osc_message("Desk", "/go"))},
       nullptr,
       "Uitvoerroute ontbreekt: osc:Desk"},
      {"destination's transport changed",
       {rtp(destination_key, "Pedaal")},
       {midi_event(0, destination("android_midi"), {0xC0, 0x01})},
       &sender,
       "Protocol van bestemming 'Pedaal' is veranderd; stel de lokale route opnieuw in"},
      {"native route without a sender",
       {native("midi:named:U", "U", usb_target())},
       {midi_event(0, named("U"), {0xC0, 0x01})},
       nullptr,
       std::string(kNoNativeSender)},
      {"native route without a device",
       {native("midi:named:U", "U", std::nullopt)},
       {midi_event(0, named("U"), {0xC0, 0x01})},
       &sender,
       std::string(kNoNativeTarget)},
      {"native route with an invalid device",
       {native("midi:named:U", "U", blank)},
       {midi_event(0, named("U"), {0xC0, 0x01})},
       &sender,
       std::string(native_midi::kInvalidTarget)},
      {"route without host or service",
       {network_route("midi:named:A", "A", "rtp_midi", std::nullopt, 5004)},
       {midi_event(0, named("A"), {0xC0, 0x01})},
       nullptr,
       "Routeadres ontbreekt"},
      {"empty MIDI bytes without OSC",
       {rtp("midi:named:A", "A")},
       {midi_event(0, named("A"), {})},
       nullptr,
       std::string(midi::kBadRaw)},
      {"real-time byte inside SysEx",
       {rtp("midi:named:A", "A")},
       {midi_event(0, named("A"), {0xF0, 0x01, 0xF8, 0x02, 0xF7})},
       nullptr,
       std::string(codec::kRealTimeInSysEx)},
      {"OSC address without slash",
       {network_route("osc:Mixer", "M", "osc", "192.168.1.2", 9000)},
       {osc_event(0, named("Mixer"), bad_osc)},
       nullptr,
       std::string(codec::kBadOscAddress)},
      {"the first failing event decides",
       {rtp("midi:named:A", "A")},
       {midi_event(0, named("A"), {0xC0, 0x01}), midi_event(5, named("B"), {0xC0, 0x01}),
        midi_event(1, named("C"), {0xC0, 0x01})},
       nullptr,
       "Uitvoerroute ontbreekt: midi:named:B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<Packet>> packets = resolve_plain(c.routes, c.events, c.sender);
    // Stops the whole test on an unexpected success, because there would be no error to read on
    // the next line.
    ASSERT_FALSE(packets.has_value());
    EXPECT_EQ(packets.error(), c.sentence);
  }
}

TEST(Resolve, HoldsAtMost1024Packets) {
  const std::vector<Route> routes{rtp("midi:named:A", "A", "192.168.1.10", 5004, true),
                                  rtp("midi:named:B", "B", "192.168.1.11", 5004, true)};
  // Makes count copies of one event for route A, so each event stands for exactly one packet.
  const auto events = [](std::size_t count) {
    return std::vector<trigger::Event>(count, midi_event(0, named("A"), {0xC0, 0x01}));
  };

  // Exactly at the limit is still allowed; the refusal starts at 1,025.
  const Result<std::vector<Packet>> full = resolve_plain(routes, events(1'024));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size(), 1'024u);

  const Result<std::vector<Packet>> over = resolve_plain(routes, events(1'025));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kPlanTooLarge);

  // 512 all-ports events make 1,024 packets over two routes; one more is too many.
  std::vector<trigger::Event> broadcast(512, midi_event(0, all_ports(), {0xC0, 0x01}));
  // The limit counts packets and not events: 512 x 2 = 1,024 passes, and the single event for B
  // brings it to 1,025 although the plan has only 513 events.
  EXPECT_TRUE(resolve_plain(routes, broadcast).has_value());
  broadcast.push_back(midi_event(0, named("B"), {0xC0, 0x02}));
  const Result<std::vector<Packet>> one_more = resolve_plain(routes, broadcast);
  ASSERT_FALSE(one_more.has_value());
  EXPECT_EQ(one_more.error(), kPlanTooLarge);

  // A problem after the limit was passed still has its own sentence.
  std::vector<trigger::Event> then_missing = events(1'030);
  // The limit is passed at the 1,025th event and the missing route comes at the 1,031st, so
  // resolution has to look at all events before it may complain about the size.
  then_missing.push_back(midi_event(0, named("Z"), {0xC0, 0x01}));
  const Result<std::vector<Packet>> missing = resolve_plain(routes, then_missing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Uitvoerroute ontbreekt: midi:named:Z");
}

// A peer link whose answers the test sets.
class ScriptedBand final : public BandLink {
 public:
  // By default the device is unrestricted and may send cues; a case overrides either answer with a
  // value or an error.
  Result<bool> restricted = false;
  Result<void> permission;
  // Counts the calls, since the answer alone cannot show whether role() asked for the permission
  // at all.
  int permission_asked = 0;

  // The remaining answers are fixed and harmless; they are there because the interface demands
  // them, and no test here looks at them.
  Result<boost::json::value> status() override { return boost::json::object(); }
  Result<bool> output_restricted() override { return restricted; }
  Result<void> cue_permission() override {
    ++permission_asked;
    return permission;
  }
  Result<bool> is_following_live() override { return false; }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  // Runs the step directly, without asking for any permission first.
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  Result<boost::json::value> broadcast_song() override { return boost::json::object(); }
  Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }
};

// The restriction is asked first, and only a plain "false" leads on to the cue permission. If the
// device is restricted, or the link cannot tell, that sentence is the answer and the permission is
// not asked.
TEST(Role, RestrictionComesBeforeTheCueRole) {
  const std::string other_owner = "MIDI wordt verstuurd door Drums";
  struct Case {
    std::string_view name;
    Result<bool> restricted;
    Result<void> permission;
    std::optional<std::string> sentence;  // None: cues may be sent.
    bool permission_asked;
  };
  // The fourth case has both problems at once and must give the restriction's sentence, which
  // fixes the order of the two checks.
  const Case cases[] = {
      {"free and holding the role", false, {}, std::nullopt, true},
      {"free without the role", false, morvel_base::Error(other_owner), other_owner, true},
      {"restricted", true, {}, std::string(kOutputRestricted), false},
      {"restricted and without the role", true, morvel_base::Error(other_owner),
       std::string(kOutputRestricted), false},
      {"peer link cannot answer",
       morvel_base::Error("Herstart de bandapp"),
       {},
       "Herstart de bandapp",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new band for each case, so the count of permission calls starts at zero.
    ScriptedBand band;
    band.restricted = c.restricted;
    band.permission = c.permission;
    const Result<void> answer = role(band);
    EXPECT_EQ(answer.has_value(), !c.sentence.has_value());
    if (c.sentence.has_value() && !answer.has_value()) {
      EXPECT_EQ(answer.error(), *c.sentence);
    }
    // Compares only whether the permission was asked, not how often.
    EXPECT_EQ(band.permission_asked > 0, c.permission_asked);
  }
}

TEST(Role, TheStandInOfADeviceWithoutBandAllowsCues) {
  Result<morvel_show_core::Controller> made = morvel_show_core::Controller::from_data(
      "library.json", morvel_show_core::Controller::fresh_data(),
      morvel_show_core::Persistence::Private);
  ASSERT_TRUE(made.has_value()) << made.error();
  // The controller is moved out of the result, so made holds only a moved-from value after this
  // line.
  NoBand band(std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      "Herstart de diredadi-app", std::move(made).value()));
  EXPECT_TRUE(role(band).has_value());
}

using morvel_show_core::testing_support::kAlpha;
using morvel_show_core::testing_support::kBeta;
using morvel_show_core::testing_support::LibraryTest;

// Exists for its name: TEST_F takes the suite name from the fixture class.
class Stamp : public LibraryTest {};

TEST_F(Stamp, IsTheDigestOfTheOutputContextAndStaysWhileNothingChanges) {
  const std::string first = stamp(controller());
  // SHA-256 gives 32 bytes, which is 64 digits in lowercase hex.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Fixes the recipe: the canonical text of the output context, hashed. A canonical text keeps
  // equal contexts from giving different stamps through mere differences in notation.
  EXPECT_EQ(first, morvel_base::sha256::hex(
                       morvel_base::json::canonical_text(controller().output_context())));
  // Taking a stamp must not change what it measures, or two stamps in a row would already differ.
  EXPECT_EQ(stamp(controller()), first);
}

TEST_F(Stamp, MovesWithAnEditTheSettingsAndASelection) {
  edit_song(morvel_show_core::testing_support::song(kAlpha, "alpha"));
  edit_song(morvel_show_core::testing_support::song(kBeta, "Beta"));
  // Taken after both songs are in, so the later differences come from one change at a time.
  std::string before = stamp(controller());

  // The same state opened afresh from its file stamps the same.
  {
    // A second controller on the same file; an equal stamp means that nothing tied to one running
    // instance goes into the digest.
    Result<morvel_show_core::Controller> reopened = morvel_show_core::Controller::create(path_);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_EQ(stamp(*reopened), before);
  }

  // Only the title changes and the id stays the same, so the stamp has to follow the content of a
  // song and not just the list of songs.
  edit_song(morvel_show_core::testing_support::song(kAlpha, "alpha (live)"));
  const std::string edited = stamp(controller());
  EXPECT_NE(edited, before);
  // The new stamp is stable too: it moves once for an edit and then holds.
  EXPECT_EQ(stamp(controller()), edited);

  // The songs are untouched here, so the difference shows that the MIDI settings are part of the
  // context.
  const Result<boost::json::value> settings =
      controller().api("midi/settings", boost::json::object{{"selection_action", true}});
  ASSERT_TRUE(settings.has_value()) << settings.error();
  const std::string with_settings = stamp(controller());
  EXPECT_NE(with_settings, edited);

  // Selecting changes neither a song nor a setting, but it does change what would be sent, so the
  // earlier stamp may no longer match.
  const Result<boost::json::value> selected = controller().select(kBeta, std::nullopt);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  const std::string with_selection = stamp(controller());
  EXPECT_NE(with_selection, with_settings);

  const Result<boost::json::value> reselected = controller().select(kAlpha, std::nullopt);
  ASSERT_TRUE(reselected.has_value()) << reselected.error();
  // Going from one selected song to another counts as well, not only the first selection.
  EXPECT_NE(stamp(controller()), with_selection);
}

}  // namespace
}  // namespace morvel_output
