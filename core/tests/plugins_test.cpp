/*
 * Checks a link that sends the title of a selected song as one UDP datagram per event. Some tests
 * use a scripted sender whose state they share, so they can make opening or sending fail and count
 * sockets; others send over the real loopback. A select call passes the on/off switch, the checks
 * on the event, the opening of a fresh socket and the send, and only after that is the event id
 * recorded as announced. A failure on the way leaves the id unrecorded, so the same event can be
 * selected again.
 */
#include "core/src/plugins.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"
#include "test_support/udp_listener.h"

namespace morvel_show_core::plugins {
namespace {

using morvel_base::Error;
using morvel_base::udp::DatagramSender;
using morvel_base::udp::DatagramSocket;
using morvel_base::udp::LoopbackSender;
using morvel_test_support::UdpListener;
using testing_support::repeated;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBadMessage = "Ongeldig nummerbericht";
constexpr std::string_view kSendFailed = "Lokale Sorvane-koppeling kon niet versturen";

// What a scripted sender saw and how it is to answer; shared with the test, since the link
// owns the sender.
struct Script {
  // Read at each open, so a test can set it, see the failure, and reset it for the next attempt on
  // the same link.
  std::optional<std::string> open_failure;
  bool send_fails = false;
  // Raised only when an open succeeds; a scripted failure returns before it.
  int opened = 0;
  // Counts destroyed sockets: the interface used here has no close call, so letting go of the
  // unique_ptr is what closes one.
  int closed = 0;
  // Holds accepted datagrams only, because a scripted send failure returns before the bytes are
  // stored.
  std::vector<Bytes> sent;
};

class ScriptedSocket final : public DatagramSocket {
 public:
  explicit ScriptedSocket(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedSocket() override { ++script_->closed; }
  morvel_base::Result<void> send(std::span<const std::uint8_t> datagram) override {
    if (script_->send_fails) {
      return Error("No buffer space available (os error 105)");
    }
    // The span does not own its bytes, so they are copied for the test to read after select has
    // returned.
    script_->sent.emplace_back(datagram.begin(), datagram.end());
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedSender final : public DatagramSender {
 public:
  explicit ScriptedSender(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  morvel_base::Result<std::unique_ptr<DatagramSocket>> open() override {
    if (script_->open_failure.has_value()) {
      return Error(*script_->open_failure);
    }
    ++script_->opened;
    // Every socket gets the same Script, so the counts of successive sockets add up in one place.
    return std::unique_ptr<DatagramSocket>(std::make_unique<ScriptedSocket>(script_));
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Scripted {
  // Must stay declared before link: members are initialised in declaration order, and the
  // initialiser of link passes this pointer to the sender.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  SorvaneLink link{std::make_unique<ScriptedSender>(script)};
  // A new link is off, and select then succeeds without sending, so the tests need it switched on
  // first.
  Scripted() { link.set_enabled(true); }
};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes expected_datagram(std::string_view title, std::size_t padding) {
  // The length is given because a string_view made from the literal alone would stop at the first
  // NUL. The 20 bytes are the 13-byte address with 3 NULs and the type tag ",s" with 2, each part
  // filling a multiple of four as OSC requires.
  Bytes datagram = bytes_of(std::string_view("/sorvane/song\0\0\0,s\0\0", 20));
  const Bytes tail = bytes_of(title);
  datagram.insert(datagram.end(), tail.begin(), tail.end());
  // The padding includes the terminating NUL, so it runs from 1 to 4 and is never 0: "Hemd" fills
  // 4 bytes and still gets 4 NULs, which makes 20 + 4 + 4 = 28.
  datagram.insert(datagram.end(), padding, 0);
  return datagram;
}

TEST(SorvaneLink, SendsTheTitleAsOneOscMessage) {
  struct Case {
    std::string_view name;
    std::string title;
    std::size_t padding;
    // Worked out apart from expected_datagram, as a second check: 80 letters of 2 bytes are 160,
    // and with 4 NULs and the 20 bytes in front that is 184.
    std::size_t size;
  };
  const Case cases[] = {
      {"3 bytes", "Dag", 1, 24},
      {"4 bytes get four NULs", "Hemd", 4, 28},
      {"5 bytes", "Vuur!", 3, 28},
      {"multi-byte characters padded by bytes", "Één", 3, 28},
      {"80 characters of 2 bytes each", repeated("é", 80), 4, 184},
  };
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
  SorvaneLink link(std::make_unique<LoopbackSender>(listener.port()));
  link.set_enabled(true);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one link, so each needs its own id; a repeated id would succeed without
    // sending, leaving nothing to receive.
    const std::string event_id = "event-" + std::to_string(number++);
    const morvel_base::Result<void> sent = link.select({event_id, "song-1", c.title});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    const std::optional<Bytes> received = listener.receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, expected_datagram(c.title, c.padding));
    EXPECT_EQ(received->size(), c.size);
    EXPECT_TRUE(link.announced().contains(event_id));
  }
}

TEST(SorvaneLink, AnnouncesEachEventOnce) {
  Scripted s;
  ASSERT_TRUE(s.link.select({"e1", "song-1", "Intro"}).has_value());
  // Another song and title under the same id: the id alone decides, so this succeeds but sends
  // nothing.
  ASSERT_TRUE(s.link.select({"e1", "song-2", "Iets anders"}).has_value());
  ASSERT_TRUE(s.link.select({"e2", "song-1", "Intro"}).has_value());
  EXPECT_EQ(s.script->sent.size(), 2u);
  EXPECT_EQ(s.script->opened, 2);
  // Each sent event had its own socket, and both are already closed while the link itself still
  // lives.
  EXPECT_EQ(s.script->closed, 2);
  EXPECT_EQ(s.link.announced(), (std::set<std::string>{"e1", "e2"}));
}

TEST(SorvaneLink, DoesNothingWhileOff) {
  Scripted s;
  s.link.set_enabled(false);
  // With the link on, an empty title is refused; success here shows that the switch is looked at
  // before the event is checked.
  EXPECT_TRUE(s.link.select({"e1", "song-1", ""}).has_value());
  EXPECT_TRUE(s.link.select({"e2", "song-1", "Intro"}).has_value());
  EXPECT_EQ(s.script->opened, 0);
  EXPECT_TRUE(s.link.announced().empty());
  // Switched on again, the event that was skipped goes out.
  s.link.set_enabled(true);
  EXPECT_TRUE(s.link.select({"e2", "song-1", "Intro"}).has_value());
  EXPECT_EQ(s.script->sent.size(), 1u);
}

TEST(SorvaneLink, RefusesBadEventsWithoutSending) {
  struct Case {
    std::string_view name;
    std::string event_id;
    std::string title;
    bool accepted;
  };
  // The limit counts characters, not bytes: 80 euro signs take 240 bytes and pass, while 81 ASCII
  // letters fail at 81 bytes. Control characters are refused, including U+0085, but the no-break
  // space U+00A0 is allowed.
  const Case cases[] = {
      {"80 characters", "e", std::string(80, 'a'), true},
      {"80 characters of 3 bytes each", "e", repeated("€", 80), true},
      {"no-break space", "e", "Een\u00a0nummer", true},
      {"81 characters", "e", std::string(81, 'a'), false},
      {"81 characters of 2 bytes each", "e", repeated("é", 81), false},
      {"empty title", "e", "", false},
      {"tab", "e", "Een\tnummer", false},
      {"line feed", "e", "Een\nnummer", false},
      {"delete", "e", "Een\x7fnummer", false},
      {"next line U+0085", "e", "Een\u0085nummer", false},
      {"empty event id", "", "Intro", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link per case, since the cases share the id "e" and an accepted one would make later
    // ones count as already announced.
    Scripted s;
    const morvel_base::Result<void> sent = s.link.select({c.event_id, "song-1", c.title});
    if (c.accepted) {
      ASSERT_TRUE(sent.has_value()) << sent.error();
      EXPECT_EQ(s.script->sent.size(), 1u);
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), kBadMessage);
      // The refusal comes before a socket is opened, not merely before the send.
      EXPECT_EQ(s.script->opened, 0);
      EXPECT_TRUE(s.link.announced().empty());
    }
  }
}

TEST(SorvaneLink, PassesOnTheSystemsTextWhenNoSocketOpens) {
  Scripted s;
  s.script->open_failure = "Too many open files (os error 24)";
  const morvel_base::Result<void> sent = s.link.select({"e1", "song-1", "Intro"});
  ASSERT_FALSE(sent.has_value());
  // The text of a failed open reaches the caller unchanged, whereas a failed send is replaced by
  // the link's own sentence.
  EXPECT_EQ(sent.error(), "Too many open files (os error 24)");
  EXPECT_TRUE(s.link.announced().empty());
  s.script->open_failure.reset();
  EXPECT_TRUE(s.link.select({"e1", "song-1", "Intro"}).has_value());
  EXPECT_EQ(s.script->sent.size(), 1u);
}

TEST(SorvaneLink, RetriesAnEventWhoseSendFailed) {
  Scripted s;
  s.script->send_fails = true;
  const morvel_base::Result<void> sent = s.link.select({"e1", "song-1", "Intro"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kSendFailed);
  // The socket is released on the failure path too.
  EXPECT_EQ(s.script->closed, 1);
  EXPECT_TRUE(s.link.announced().empty());
  s.script->send_fails = false;
  EXPECT_TRUE(s.link.select({"e1", "song-1", "Intro"}).has_value());
  EXPECT_EQ(s.script->sent.size(), 1u);
  EXPECT_TRUE(s.link.announced().contains("e1"));
}

TEST(SorvaneLink, AFailedRealSendIsTheLinksSentence) {
  // Port 0 is no destination: the system refuses the send itself.
  SorvaneLink link(std::make_unique<LoopbackSender>(0));
  link.set_enabled(true);
  const morvel_base::Result<void> sent = link.select({"e1", "song-1", "Intro"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kSendFailed);
  EXPECT_TRUE(link.announced().empty());
}

TEST(SorvaneLink, WithoutASenderCannotSend) {
  SorvaneLink link;
  EXPECT_FALSE(link.enabled());
  // While off, a missing sender does not matter; it becomes an error only once the link is on.
  EXPECT_TRUE(link.select({"e1", "song-1", "Intro"}).has_value());
  link.set_enabled(true);
  const morvel_base::Result<void> sent = link.select({"e1", "song-1", "Intro"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kSendFailed);
  auto script = std::make_shared<Script>();
  link.set_sender(std::make_unique<ScriptedSender>(script));
  // The switch survives the change of sender, and e1 was not used up by the failed attempt.
  EXPECT_TRUE(link.select({"e1", "song-1", "Intro"}).has_value());
  EXPECT_EQ(script->sent.size(), 1u);
}

TEST(SongSelected, IsWrittenInDeclarationOrder) {
  const SongSelected event{"snapshot:1b4e28ba-2fa1-41d2-883f-0016d3cca427", "s\"1", "Één"};
  EXPECT_EQ(morvel_base::json::record_text(event.to_json()),
            R"({"event_id":"snapshot:1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
            R"("song_id":"s\"1","title":"Één"})");
}

// Binds the mixer app's fixed port, so CTest runs it under a resource lock.
TEST(SorvaneLinkPort, ReachesTheMixerAppsPort) {
  // Bound before the send, because UDP does not keep a datagram for a listener that arrives later.
  const UdpListener mixer(kSorvanePort);
  ASSERT_EQ(mixer.problem(), "") << "127.0.0.1:17767 is taken";
  SorvaneLink link(std::make_unique<LoopbackSender>(kSorvanePort));
  link.set_enabled(true);
  const morvel_base::Result<void> sent = link.select({"e1", "song-1", "Intro"});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const std::optional<Bytes> received = mixer.receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, expected_datagram("Intro", 3));
}

}  // namespace
}  // namespace morvel_show_core::plugins
