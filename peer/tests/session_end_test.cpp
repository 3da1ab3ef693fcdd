// How the end of a proved session shows: a band device that finishes a session on purpose
// leaves no problem behind, a connection that is reset or falls silent is a broken one.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "network/src/tcp.h"
#include "peer/tests/far_end.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer::testing {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
using namespace std::chrono_literals;

enum class Ending { Finished, Reset, Silent };

struct Case {
  const char* name;
  Ending ending;
  const char* shown;  // The device's problem afterwards.
};

// The far end, between two messages of the session, ends it as `ending` says. Answers once the
// far end has let go of the connection.
void end_session(FarEnd far, Ending ending) {
  tcp::Stream connection = far.wire.cancellation().value().take();
  switch (ending) {
    case Ending::Finished: {
      // What a band device does that gives up a session: stop sending, read on to the end.
      ::shutdown(connection.fd(), SHUT_WR);
      EXPECT_TRUE(connection.set_read_timeout(5s).has_value());
      std::array<std::uint8_t, 4096> unread{};
      for (auto got = connection.read_some(unread); got.has_value() && *got > 0;
           got = connection.read_some(unread)) {
      }
      return;
    }
    case Ending::Reset: {
      const linger at_once{1, 0};
      EXPECT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once), 0);
      return;  // Both descriptors close here, and the connection is reset.
    }
    case Ending::Silent:
      // Longer than the device waits for a message.
      std::this_thread::sleep_for(3s);
      return;
  }
}

TEST(PeerSessionEnd, OnlyAConnectionThatBreaksShowsAsBroken) {
  const Case cases[] = {
      {"the far end finishes its sending", Ending::Finished, ""},
      {"the far end resets the connection", Ending::Reset, "Netwerkverbinding onderbroken"},
      {"the far end falls silent", Ending::Silent, "Netwerkverbinding onderbroken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device("peer-session-end");
    const std::string code = create_band(device, "Toetsen");
    // The device now waits for the far end's support requests.
    FarEnd far = before_support(device, code);
    ASSERT_TRUE(eventually([&] { return device.peer().inner()->slots.incoming() == 1; }));
    ASSERT_EQ(device.status().at("error"), bj::value(""));
    end_session(std::move(far), c.ending);
    ASSERT_TRUE(eventually([&] { return device.peer().inner()->slots.incoming() == 0; }, 10s));
    EXPECT_EQ(device.status().at("error"), bj::value(c.shown));
  }
}

}  // namespace
}  // namespace morvel_peer::testing
