/*
 * Drives a DuvoSink and the check of a member-profile message directly, with no socket between.
 * The sink wraps each event it accepts in a numbered JSON text and puts it on a PushQueue; the
 * tests pop those texts and compare them parsed. A turn ends by "end", by an event above the size
 * limit, by the cancel flag or by a closed queue, and from then on the sink answers false. The
 * profile check gets bodies with several faults at once, so the sentence it returns shows which
 * fault it looks at first.
 */
#include "browser-bridge/src/stream.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "browser-bridge/src/profile_request.h"

namespace morvel_browser_bridge::stream {
namespace {

namespace bj = boost::json;

// The flag and the queue are declared before the sink because its initializer uses both, and
// members are built in the order of declaration.
struct Sink {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PushQueue> queue = std::make_shared<PushQueue>(nullptr);
  DuvoSink sink{"s-1", cancel, queue};

  // Empties the queue without waiting; events come out parsed, in the order they were sent.
  std::vector<bj::value> drained() {
    std::vector<bj::value> out;
    while (auto text = queue->try_pop()) {
      out.push_back(bj::parse(*text));
    }
    return out;
  }
};

TEST(DuvoSink, NumbersEventsFromOneAndClosesAfterEnd) {
  Sink s;
  // The refused name uses up no number and does not close the stream: "start" still gets 1.
  EXPECT_FALSE(s.sink.event("End", bj::value("x")));  // Names are exact.
  EXPECT_TRUE(s.sink.event("start", bj::object()));
  EXPECT_TRUE(s.sink.event("text", bj::value("Hallo")));
  EXPECT_TRUE(s.sink.event("end", nullptr));
  EXPECT_FALSE(s.sink.event("end", nullptr));
  EXPECT_FALSE(s.sink.event("text", bj::value("later")));
  const std::vector<bj::value> sent = s.drained();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            bj::parse(R"({"data":{},"event":"start","n":1,"stream":"s-1","type":"duvo"})"));
  EXPECT_EQ(sent[1].at("n"), 2);
  EXPECT_EQ(sent[2].at("event"), "end");
}

// A local socket's frames name its connection's epoch, which the local client checks.
TEST(DuvoSink, FramesOfALocalSocketCarryItsEpoch) {
  Sink s;
  DuvoSink local("s-2", s.cancel, s.queue, std::string("e-1"));
  EXPECT_TRUE(local.event("start", bj::object()));
  const std::vector<bj::value> sent = s.drained();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      bj::parse(R"({"data":{},"epoch":"e-1","event":"start","n":1,"stream":"s-2","type":"duvo"})"));
}

TEST(DuvoSink, AnEventAboveTheLimitBecomesFailed) {
  Sink s;
  // The message around a text of `size` bytes: {"data":"…","event":"text","n":1,...}.
  const std::size_t frame =
      bj::serialize(bj::parse(R"({"data":"","event":"text","n":1,"stream":"s-1","type":"duvo"})"))
          .size();
  // Filling the limit minus the envelope gives a message of exactly kMaxEventBytes, which passes.
  // One character more is refused, and "failed" takes number 2 in its place.
  EXPECT_TRUE(s.sink.event("text", bj::value(std::string(kMaxEventBytes - frame, 'a'))));
  EXPECT_FALSE(s.sink.event("text", bj::value(std::string(kMaxEventBytes - frame + 1, 'a'))));
  EXPECT_FALSE(s.sink.event("text", bj::value("after")));
  const std::vector<bj::value> sent = s.drained();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bj::serialize(sent[0]).size(), kMaxEventBytes);
  EXPECT_EQ(sent[1], bj::parse(R"({"data":{"error":"Antwoord van Duvo is te groot."},)"
                               R"("event":"failed","n":2,"stream":"s-1","type":"duvo"})"));
}

TEST(DuvoSink, CancelledByTheFlagOrAClosedQueueAndAFullQueueWaits) {
  Sink flagged;
  flagged.cancel->store(true);
  EXPECT_TRUE(flagged.sink.cancelled());
  EXPECT_FALSE(flagged.sink.event("text", bj::value("x")));

  Sink full;
  // Fills the queue to its last place, so the producer's event below finds no room.
  for (std::size_t i = 0; i < kPushCapacity; ++i) {
    ASSERT_TRUE(full.sink.event("status", bj::value(static_cast<std::uint64_t>(i))));
  }
  std::atomic<bool> delivered{false};
  std::thread producer([&] { delivered = full.sink.event("status", bj::value("waits")); });
  full.queue->close();  // The connection ends while the producer waits for room.
  producer.join();
  EXPECT_FALSE(delivered.load());
  EXPECT_TRUE(full.sink.cancelled());
}

// The default identity and claims are enough, as every case is refused. The first four carry an
// empty ticket too, yet get the sentence for their shape or size: the ticket is judged last.
TEST(MemberProfileRequest, RefusesTheShapeSizeAndTicketInOrder) {
  const identity::Identity identity;
  const grants::Claims claims;
  struct Case {
    std::string body;
    std::string sentence;
  };
  const Case cases[] = {
      {R"({"ticket":{},"method":"GET","body":null,"context":1})", "Ongeldig profielbericht"},
      {R"({"ticket":{},"body":null})", "Ongeldig profielbericht"},
      {R"([1])", "Ongeldig profielbericht"},
      {R"({"ticket":{},"method":"GET","body":")" + std::string(307'200, 'a') + R"("})",
       "Profielbericht is te groot"},
      {R"({"ticket":{"payload":"x"},"method":"GET","body":null})",
       "Lokaal toegangsticket ongeldig"},
  };
  for (const Case& c : cases) {
    const auto checked = server::member_profile_request(identity, claims, bj::parse(c.body));
    ASSERT_FALSE(checked.has_value()) << c.body.substr(0, 80);
    EXPECT_EQ(checked.error(), c.sentence) << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::stream
