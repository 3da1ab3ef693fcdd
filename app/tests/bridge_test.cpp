#include "app/src/bridge.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/page_harness.h"

namespace morvel_setlist_app_lib::bridge {
namespace {

namespace bj = boost::json;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

// A command that streams, as the assistant's turn will: three events over its channel from
// another thread, then its answer, then one event too late.
bool streaming_handler(Invocation& call) {
  if (call.command != "stream") {
    return false;
  }
  Result<Channel> channel = required_channel(call, "onEvent");
  if (!channel.has_value()) {
    call.responder.reject(std::move(channel).error());
    return true;
  }
  std::thread([channel = *channel, responder = std::move(call.responder)]() mutable {
    for (int i = 0; i < 3; ++i) {
      channel.send(bj::object{{"event", "part"}, {"data", i}});
    }
    responder.resolve(nullptr);
    channel.send(bj::object{{"event", "late"}});
  }).join();
  return true;
}

TEST(Bridge, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  PageHarness page(&streaming_handler);
  const std::uint64_t id =
      page.send("stream", bj::parse(R"({"onEvent":{"__morvelChannel":41},"other":1})"));
  ASSERT_TRUE(resolved(page.answer(id)));
  const std::vector<Delivery> deliveries = page.deliveries();
  ASSERT_EQ(deliveries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deliveries[i].kind, Delivery::Kind::Message);
    EXPECT_EQ(deliveries[i].id, 41u);
    EXPECT_EQ(deliveries[i].value, (bj::object{{"event", "part"}, {"data", i}}));
  }
  EXPECT_EQ(deliveries[3].kind, Delivery::Kind::Resolve);
  EXPECT_EQ(deliveries[3].id, id);
}

TEST(Bridge, ChannelArgumentsAreCheckedLikeOthers) {
  PageHarness page(&streaming_handler);
  EXPECT_EQ(rejection(page.call("stream", bj::object())),
            "Opdracht stream mist het argument onEvent");
  EXPECT_EQ(rejection(page.call("stream", bj::parse(R"({"onEvent":7})"))),
            "Opdracht stream kreeg een ongeldig argument onEvent");
  // Only the exact marker is a channel.
  EXPECT_EQ(rejection(page.call("stream", bj::parse(R"({"onEvent":{"__morvelChannel":1,"x":2}})"))),
            "Opdracht stream kreeg een ongeldig argument onEvent");
  EXPECT_EQ(rejection(page.call("stream", bj::parse(R"({"onEvent":{"__morvelChannel":-1}})"))),
            "Opdracht stream kreeg een ongeldig argument onEvent");
}

TEST(Bridge, ACallNobodyAnswersIsRefusedRatherThanLeftOpen) {
  PageHarness page([](Invocation& call) {
    const Responder dropped = std::move(call.responder);
    return true;
  });
  EXPECT_EQ(rejection(page.call("forgotten", bj::object())),
            "Opdracht forgotten gaf geen antwoord");
}

TEST(Bridge, AnAnswerIsGivenOnce) {
  PageHarness page([](Invocation& call) {
    call.responder.resolve(1);
    call.responder.reject("te laat");
    call.responder.resolve(2);
    return true;
  });
  ASSERT_TRUE(resolved(page.call("twice", bj::object())));
  ASSERT_EQ(page.deliveries().size(), 1u);
  EXPECT_EQ(page.deliveries()[0].value, 1);
}

TEST(Bridge, PageDeliveriesCarryTheValueAsCanonicalJsonText) {
  struct Case {
    Delivery delivery;
    std::string_view kind, text;
  };
  const Case cases[] = {
      {{Delivery::Kind::Resolve, 7, bj::parse(R"({"b":[1,2.5],"a":null})")}, "resolve",
       R"({"a":null,"b":[1,2.5]})"},
      {{Delivery::Kind::Reject, 8, bj::value("Kan \"dit\" niet\n</script>")}, "reject",
       R"("Kan \"dit\" niet\n</script>")"},
      {{Delivery::Kind::Message, 9, bj::value("\xC3\xA9\xE2\x80\xA8")}, "message",
       "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PageDelivery delivered = page_delivery(c.delivery);
    EXPECT_EQ(delivered.kind, c.kind);
    EXPECT_EQ(delivered.id, c.delivery.id);
    EXPECT_EQ(delivered.text, c.text);
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib::bridge
