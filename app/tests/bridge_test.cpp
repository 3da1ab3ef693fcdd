#include "app/src/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include "app/src/app_config.h"
#include "app/src/assets.h"
#include "app/src/window_shell.h"
#include "app/tests/page_harness.h"
#include "app/tests/virtual_display.h"
#include "base/src/json.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

extern char** environ;

namespace morvel_setlist_app_lib::bridge {
namespace {

namespace bj = boost::json;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;
using testing_support::VirtualDisplay;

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
      {{Delivery::Kind::Resolve, 7, bj::parse(R"({"b":[1,2.5],"a":null})")},
       "resolve",
       R"({"a":null,"b":[1,2.5]})"},
      {{Delivery::Kind::Reject, 8, bj::value("Kan \"dit\" niet\n</script>")},
       "reject",
       R"("Kan \"dit\" niet\n</script>")"},
      {{Delivery::Kind::Message, 9, bj::value("\xC3\xA9\xE2\x80\xA8")},
       "message",
       "\"\xC3\xA9\xE2\x80\xA8\""},
  };
  page_memo::Memo memo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PageDelivery delivered = page_delivery(c.delivery, memo);
    EXPECT_EQ(delivered.kind, c.kind);
    EXPECT_EQ(delivered.id, c.delivery.id);
    EXPECT_EQ(delivered.value.text, c.text);
  }
}

// --- Through the real webview ---

// Texts with every kind of character a value must carry unchanged from native code into
// the page: quotes and backslashes, the line and paragraph separators (line ends in old
// JavaScript), characters beyond the BMP (two UTF-16 units in the page), a closing script
// tag, control characters.
constexpr std::string_view kAwkward[] = {
    "Kan \"dit\" niet \\ of wel \\\"",
    "regel\xE2\x80\xA8scheiding\xE2\x80\xA9"
    "alinea",
    "\xF0\x9F\x8E\xB8 gitaar \xF0\x9D\x84\x9E sleutel",
    "</script><script>alert(1)</script>",
    "tab\tline\nnul\x01 \x7F end",
};

std::string awkward(std::size_t i) {
  return std::string(kAwkward[i % std::size(kAwkward)]) + " " + std::to_string(i);
}

// A library-sized answer (kept by the page's memo): songs with awkward titles, a member
// named "__proto__", and `version`.
bj::value library(int version) {
  bj::array songs;
  for (std::size_t i = 0; i < 600; ++i) {
    songs.push_back(bj::object{{"id", "s" + std::to_string(i)},
                               {"title", awkward(i)},
                               {"bpm", 2.5 + static_cast<double>(i)}});
  }
  return bj::object{{"songs", std::move(songs)},
                    {"__proto__", bj::object{{"x", bj::array{1, "y"}}}},
                    {"version", version}};
}

// What native code answers to call `index` of the page's script, in order: a library; one
// song changed; the same again; an answer of another shape; the first shape, changed
// again; a refusal.
Result<bj::value> echo_answer(std::int64_t index) {
  bj::value changed = library(1);
  changed.as_object()["songs"].as_array()[5].as_object()["title"] = awkward(2);
  bj::value again = changed;
  again.as_object()["version"] = 2;
  again.as_object()["songs"].as_array()[7].as_object()["bpm"] = -0.5;
  bj::array other;
  for (std::size_t i = 0; i < 600; ++i) {
    other.push_back(bj::value(awkward(i + 1)));
  }
  switch (index) {
    case 0:
      return library(0);
    case 1:
    case 2:
      return changed;
    case 3:
      return bj::value(bj::object{{"other", std::move(other)}});
    case 4:
      return again;
    default:
      return morvel_base::Error(std::string(kAwkward[0]) + std::string(kAwkward[1]) +
                                std::string(kAwkward[2]) + std::string(kAwkward[3]));
  }
}
constexpr std::int64_t kEchoCalls = 6;

// The messages native code sends over the channel of every call before answering it.
std::vector<bj::value> echo_messages(std::int64_t index) {
  return {bj::value(awkward(static_cast<std::size_t>(index))),
          bj::object{{"event", "part"}, {"data", bj::array{awkward(3), index}}}};
}

// Runs in the page: calls "echo" kEchoCalls times and reports, for each call, what it got
// as JSON text (the messages, the answer or the refusal), whether the answer is frozen in
// every part, new or taken from an answer before, and whether it shares its songs with the
// last answer that had songs.
constexpr std::string_view kEchoScript = R"js((async () => {
  const seen = [];
  let last = null;
  const frozenThrough = (value) =>
    value === null || typeof value !== 'object' ||
    (Object.isFrozen(value) && Object.values(value).every(frozenThrough));
  for (let index = 0; index < 6; index++) {
    const messages = [];
    const channel = new morvel.Channel((message) => messages.push(JSON.stringify(message)));
    const entry = {messages};
    try {
      const answer = await morvel.invoke('echo', {index, onEvent: channel});
      entry.answer = JSON.stringify(answer);
      entry.frozen = frozenThrough(answer);
      if (answer && Array.isArray(answer.songs)) {
        entry.sameSongs = last !== null && answer.songs === last.songs;
        entry.sameFirstSong = last !== null && answer.songs[0] === last.songs[0];
        last = answer;
      }
    } catch (error) {
      entry.rejected = error;
    }
    seen.push(entry);
  }
  await morvel.invoke('report', {seen});
})();
)js";

TEST(BridgeInTheWebview, ValuesArriveExactlyAndShareWhatDidNotChange) {
  const VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const morvel_test_support::TempFolder home("bridge-webview");
  const morvel_test_support::ScopedEnv display_env("DISPLAY", display.name());
  const morvel_test_support::ScopedEnv home_env("HOME", home.path().string());
  const morvel_test_support::ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").string());
  const morvel_test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

  Result<assets::Assets> page = assets::Assets::create(assets::embedded());
  ASSERT_TRUE(page.has_value()) << page.error();
  window_shell::Shell* running = nullptr;
  std::optional<bj::value> report;
  window_shell::Shell::Hooks hooks;
  hooks.page_load = [](window_shell::Window& window, window_shell::PageLoad event) {
    if (event == window_shell::PageLoad::Finished) {
      window.evaluate(kEchoScript);
    }
  };
  hooks.commands = [&](Invocation& call) {
    if (call.command == "report") {
      report = call.args.at("seen");
      call.responder.resolve(nullptr);
      running->request_exit(0);
      return true;
    }
    if (call.command != "echo") {
      return false;  // The page's own scripts call the commands of the application.
    }
    const std::int64_t index = call.args.at("index").as_int64();
    for (bj::value& message : echo_messages(index)) {
      call.channels.at("onEvent").send(std::move(message));
    }
    call.responder.answer(echo_answer(index));
    return true;
  };
  Result<std::unique_ptr<window_shell::Shell>> shell = window_shell::Shell::build(
      window_shell::Context{app_config::configuration(), *std::move(page)}, std::move(hooks));
  ASSERT_TRUE(shell.has_value()) << shell.error();
  running = shell->get();
  const guint timeout = g_timeout_add_seconds(
      60,
      [](gpointer shell_pointer) -> gboolean {
        static_cast<window_shell::Shell*>(shell_pointer)->request_exit(1);
        return G_SOURCE_REMOVE;
      },
      running);
  const int code = (*shell)->run(nullptr);
  g_source_remove(timeout);
  ASSERT_EQ(code, 0) << "the page's script did not report in time";
  ASSERT_TRUE(report.has_value());

  const bj::array& seen = report->as_array();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEchoCalls));
  for (std::int64_t index = 0; index < kEchoCalls; ++index) {
    SCOPED_TRACE(index);
    const bj::object& entry = seen[static_cast<std::size_t>(index)].as_object();
    const bj::array& messages = entry.at("messages").as_array();
    const std::vector<bj::value> sent = echo_messages(index);
    ASSERT_EQ(messages.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(messages[i].as_string(), morvel_base::json::canonical_text(sent[i]));
    }
    const Result<bj::value> answer = echo_answer(index);
    if (answer.has_value()) {
      ASSERT_TRUE(entry.contains("answer")) << morvel_base::json::canonical_text(entry);
      EXPECT_EQ(entry.at("answer").as_string(), morvel_base::json::canonical_text(*answer));
      EXPECT_TRUE(entry.at("frozen").as_bool()) << "kept, so no caller may change any part";
    } else {
      EXPECT_EQ(entry.at("rejected").as_string(), answer.error());
    }
  }
  // The page took what did not change from what it had been handed before.
  struct Sharing {
    std::size_t index;
    bool songs, first_song;
  };
  for (const Sharing& expected :
       {Sharing{1, false, true}, Sharing{2, true, true}, Sharing{4, false, true}}) {
    SCOPED_TRACE(expected.index);
    const bj::object& entry = seen[expected.index].as_object();
    EXPECT_EQ(entry.at("sameSongs").as_bool(), expected.songs);
    EXPECT_EQ(entry.at("sameFirstSong").as_bool(), expected.first_song);
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib::bridge
