/*
 * Feeds Browser scripted session events instead of network traffic and checks the table it builds
 * from them. A test queues events in a shared SessionScript, poll() takes them through
 * ScriptedSessionEvents, and find() and discovered() show the result. Nothing reaches the table
 * until poll() runs. The last two tests use the same table to turn a Route into an address and
 * port with route_endpoint().
 */
#include "output/src/browser.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "output/tests/scripted_session_events.h"

namespace morvel_output {
namespace {

using testing::ScriptedSessionEvents;
using testing::SessionScript;

// Throws on text that is not an IPv4 address, so a mistyped literal fails the test instead of
// passing as 0.0.0.0.
boost::asio::ip::address_v4 address(std::string_view text) {
  return boost::asio::ip::make_address_v4(std::string(text));
}

// Sessions are listed and looked up by this full name: "Keys" becomes
// "Keys._apple-midi._udp.local.".
std::string service(std::string_view instance) {
  return std::string(instance) + "._apple-midi._udp.local.";
}

// Keeps the addresses in the order given, so a case can put the expected one first or last. An
// empty list stands for a session that resolved without an address.
session_event::Resolved resolved(std::string_view instance, std::uint16_t port,
                                 std::vector<std::string_view> addresses) {
  session_event::Resolved event{service(instance), port, {}, {}, {}};
  for (std::string_view text : addresses) {
    event.addresses.push_back(address(text));
  }
  return event;
}

// The browser owns its event source, so the script is shared: the test keeps a handle to queue
// events, close the source and read how many were taken. `script` must stay declared before
// `browser`, whose initializer uses it.
struct Fixture {
  std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
  Browser browser{std::make_unique<ScriptedSessionEvents>(script)};

  // One event, one poll. Tests about a batch push into the script themselves and poll once.
  void deliver(SessionEvent event) {
    script->events.push_back(std::move(event));
    browser.poll();
  }
};

TEST(Browser, ListsEachSessionAtItsSmallestLocalAddress) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> addresses;
    std::optional<std::string_view> listed_at;
  };
  const Case cases[] = {
      {"smallest as a number", {"192.168.1.20", "10.0.0.5"}, "10.0.0.5"},
      {"public one skipped", {"8.8.8.8", "192.168.1.3"}, "192.168.1.3"},
      {"link-local and loopback", {"169.254.7.7", "127.0.0.2"}, "127.0.0.2"},
      {"broadcast address only", {"192.168.1.255"}, std::nullopt},
      {"public address only", {"8.8.8.8"}, std::nullopt},
      {"network address only", {"10.0.0.0"}, std::nullopt},
      {"no address", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.deliver(resolved("Keys", 5004, c.addresses));
    const Found* found = fixture.browser.find(service("Keys"));
    // Without a usable address the session is left out of the table altogether, rather than listed
    // with an empty host.
    if (!c.listed_at.has_value()) {
      EXPECT_EQ(found, nullptr);
      EXPECT_TRUE(fixture.browser.discovered().empty());
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, (Found{service("Keys"), address(*c.listed_at), 5004}));
  }
}

TEST(Browser, KeepsTheTableInByteOrderOfTheNames) {
  Fixture fixture;
  // The events arrive as b, a, B, so arrival order cannot pass for sorted order. Upper case comes
  // first because 'B' is 0x42 and 'a' is 0x61.
  fixture.deliver(resolved("b", 1, {"10.0.0.1"}));
  fixture.deliver(resolved("a", 2, {"10.0.0.2"}));
  fixture.deliver(resolved("B", 3, {"10.0.0.3"}));
  std::vector<std::string> names;
  for (const Found& found : fixture.browser.discovered()) {
    names.push_back(found.service);
  }
  EXPECT_EQ(names, (std::vector<std::string>{service("B"), service("a"), service("b")}));
}

TEST(Browser, ListsAtMost32AndStillReplacesAListedOne) {
  Fixture fixture;
  // The names run from s100 to s132, all of the same length, so byte order equals number order.
  // s132 is the 33rd to arrive and also the last in order.
  for (int index = 0; index < 33; ++index) {
    fixture.script->events.push_back(
        resolved("s" + std::to_string(100 + index), 5004, {"10.0.0.9"}));
  }
  // One poll is enough, as 33 events are well under the limit per poll.
  fixture.browser.poll();
  ASSERT_EQ(fixture.browser.discovered().size(), Browser::kMaxFound);
  EXPECT_EQ(fixture.browser.find(service("s132")), nullptr);

  // A listed session resolved again at a full table shows its new port and address.
  fixture.deliver(resolved("s100", 6000, {"192.168.0.7"}));
  ASSERT_NE(fixture.browser.find(service("s100")), nullptr);
  EXPECT_EQ(*fixture.browser.find(service("s100")),
            (Found{service("s100"), address("192.168.0.7"), 6000}));
  EXPECT_EQ(fixture.browser.discovered().size(), Browser::kMaxFound);

  // Once one leaves, the one that was left out gets in when it is resolved again.
  fixture.deliver(session_event::Removed{service("s101")});
  fixture.deliver(resolved("s132", 5004, {"10.0.0.9"}));
  EXPECT_NE(fixture.browser.find(service("s132")), nullptr);
  EXPECT_EQ(fixture.browser.discovered().size(), Browser::kMaxFound);
}

TEST(Browser, DropsASessionThatLeavesOrLosesItsLocalAddress) {
  Fixture fixture;
  fixture.deliver(resolved("Keys", 5004, {"10.0.0.5"}));
  fixture.deliver(resolved("Drums", 5004, {"10.0.0.6"}));
  fixture.deliver(session_event::Removed{service("Keys")});
  EXPECT_EQ(fixture.browser.find(service("Keys")), nullptr);
  // A removal of a name that is not listed and an event of no interest must both leave Drums in
  // place.
  fixture.deliver(session_event::Removed{service("Unknown")});
  fixture.deliver(session_event::Other{});
  ASSERT_EQ(fixture.browser.discovered().size(), 1U);

  fixture.deliver(resolved("Drums", 5004, {"8.8.4.4"}));
  EXPECT_TRUE(fixture.browser.discovered().empty());
}

TEST(Browser, TakesAtMost256EventsPerPollIgnoredOnesIncluded) {
  Fixture fixture;
  // The 255 ignored events use up the budget too, which leaves room for just one session in this
  // poll.
  for (int index = 0; index < 255; ++index) {
    fixture.script->events.push_back(session_event::Other{});
  }
  fixture.script->events.push_back(resolved("Last", 5004, {"10.0.0.1"}));  // Event 256.
  fixture.script->events.push_back(resolved("Late", 5004, {"10.0.0.2"}));  // Event 257.
  fixture.browser.poll();
  EXPECT_EQ(fixture.script->taken, Browser::kMaxEventsPerPoll);
  EXPECT_NE(fixture.browser.find(service("Last")), nullptr);
  EXPECT_EQ(fixture.browser.find(service("Late")), nullptr);
  // The event over the limit was not lost: it stayed queued, and the next poll takes it.
  fixture.browser.poll();
  EXPECT_NE(fixture.browser.find(service("Late")), nullptr);
}

TEST(Browser, StopsAtAClosedSourceAndKeepsWhatItFound) {
  Fixture fixture;
  fixture.deliver(resolved("Keys", 5004, {"10.0.0.5"}));
  // Closed before the removal is queued, so the poll finds a closed source and never acts on that
  // event. Keys stays listed.
  fixture.script->closed = true;
  fixture.deliver(session_event::Removed{service("Keys")});
  EXPECT_NE(fixture.browser.find(service("Keys")), nullptr);
}

TEST(RouteEndpoint, UsesTheRouteAddressOrItsFoundSession) {
  Fixture fixture;
  fixture.deliver(resolved("Keys", 5010, {"10.0.0.5"}));
  // This route carries its own address and names no service. The copy below is the reverse, so
  // each takes a different path through route_endpoint().
  const Route fixed{"midi:named:1", "Keys",       "rtp_midi", address("192.168.1.10"),
                    5004,           std::nullopt, false,      std::nullopt};
  Route named = fixed;
  named.host.reset();
  named.service = service("Keys");

  // A route with its own address needs no table, so a null browser is accepted.
  const morvel_base::Result<Endpoint> direct = route_endpoint(fixed, nullptr);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(direct->host, address("192.168.1.10"));
  EXPECT_EQ(direct->port, 5004);

  const morvel_base::Result<Endpoint> session = route_endpoint(named, &fixture.browser);
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->host, address("10.0.0.5"));
  EXPECT_EQ(session->port, 5010);  // The session's port, not the route's.
}

TEST(RouteEndpoint, RefusesWithTheRouteNameAsWritten) {
  Fixture fixture;
  // The name holds "%s" and "{}" on purpose: if it were ever used as a format string, the sentence
  // would come out changed.
  Route missing{"midi:named:1", "Keys %s {}",    "rtp_midi", std::nullopt,
                5004,           service("Away"), false,      std::nullopt};
  const std::string not_found = "MIDI-sessie 'Keys %s {}' nog niet gevonden";
  // A null browser and a browser that has not found the session give the same refusal.
  EXPECT_EQ(route_endpoint(missing, nullptr).error(), not_found);
  EXPECT_EQ(route_endpoint(missing, &fixture.browser).error(), not_found);
  // With neither an address nor a service there is nothing to look for, so the sentence changes
  // from "not found yet" to "address missing".
  missing.service.reset();
  EXPECT_EQ(route_endpoint(missing, &fixture.browser).error(), "Routeadres ontbreekt");
}

}  // namespace
}  // namespace morvel_output
