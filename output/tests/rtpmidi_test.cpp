/*
 * Tests the AppleMIDI session against a scripted peer on loopback, comparing whole packets byte by
 * byte. Connecting invites the control port, then the data port, and then exchanges clock values.
 * An open session lives on poll(), which answers and renews the clock, and on send(); destroying
 * it says goodbye on both ports. The fixture fixes time and random values, so timeouts and packet
 * contents are exact. The peer reads and answers when a test calls its step(), which therefore
 * comes before a look at what it heard.
 */
#include "output/src/rtpmidi.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/random.h"
#include "output/src/codec.h"
#include "output/src/udp_socket.h"
#include "output/tests/scripted_peer.h"

namespace morvel_output::rtpmidi {
namespace {

using morvel_base::Result;
using udp_socket::Socket;
using namespace morvel_output::testing;  // NOLINT: the scripted peer and its helpers.
using namespace std::chrono_literals;

// The session's random values come from one UUID; with these bytes the token is 01020304,
// the SSRC 05064708 (the UUID's version nibble sits in byte 6), the first sequence number
// BFFF and the clock base FFFFFFF0, 16 ticks below 2^32.
constexpr std::array<std::uint8_t, 16> kDrawn = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x0E, 0x0F};
constexpr std::uint32_t kToken = 0x01020304;
constexpr std::uint32_t kSsrc = 0x05064708;
// Bytes 8 and 9 of kDrawn. BF already has the top bits 10 that a version 4 UUID wants in byte 8,
// so it stays as it is, while 07 in byte 6 becomes 47.
constexpr std::uint16_t kFirstSequence = 0xBFFF;
// One connect step of 1,000 ticks carries past 2^32: FFFFFFF0 + 3E8 = 1000003D8. A clock cut to 32
// bits would show in the confirmation packet.
constexpr std::uint64_t kClockBase = 0xFFFF'FFF0;

// What the session should send, written out byte by byte rather than through its builders.
Bytes session_command(std::string_view command) {
  // Signature FF FF, the two command letters, protocol version 2, token, SSRC and the name with
  // its ending zero, 32 bytes in all. "IN" and "BY" share this layout.
  return join({{0xFF, 0xFF},
               text(command),
               {0, 0, 0, 2},
               be32(kToken),
               be32(kSsrc),
               text("MORVEL Diredadi"),
               {0x00}});
}

// Fixes the session's random values and its clock. The clock moves only when the test moves
// it: each waiting step of connect lets the peer answer and then moves it by `step`.
class RtpMidiSession : public ::testing::Test {
 protected:
  // The returned check refers to the peer and the fixture, so both must outlive the connect()
  // call. It never cancels. The peer moves before the clock does, so its answer is read one step
  // later than the packet it answers.
  Session::CancelCheck driving(ScriptedPeer& peer, std::chrono::milliseconds step = 100ms) {
    return [this, &peer, step] {
      peer.step();
      clock_.advance(step);
      return false;
    };
  }

  const morvel_base::random::ScopedRandomOverride random_{[](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = kDrawn[i % kDrawn.size()];
    }
  }};
  // Must stand before clock_, which is built from it: members are initialised in the order of
  // their declaration.
  const std::chrono::steady_clock::time_point origin_ =
      std::chrono::steady_clock::time_point{} + 1000h;
  morvel_base::clock::ScopedMonotonicClock clock_{origin_};
};

TEST_F(RtpMidiSession, InvitesBothPortsConfirmsTheClockAndSaysGoodbye) {
  ScriptedPeer peer;
  std::optional<udp_socket::Endpoint> local_control;
  {
    Result<Session> session = Session::connect(kLoopback, peer.control_port(), driving(peer));
    ASSERT_TRUE(session.has_value()) << session.error();
    // connect() returns once it has sent the count-2 packet, after the peer's last step, so one
    // more step is needed to hear it.
    peer.step();

    const std::vector<Heard> control = peer.heard_on(Side::Control);
    const std::vector<Heard> data = peer.heard_on(Side::Data);
    ASSERT_EQ(control.size(), 1u);
    ASSERT_EQ(data.size(), 3u);  // Invitation, count-0 clock, count-2 clock.
    local_control = control[0].from;
    EXPECT_EQ(control[0].from.address, kLoopback);
    EXPECT_EQ(control[0].bytes, session_command("IN"));
    EXPECT_EQ(control[0].from.port % 2, 0) << "the control port is even";
    EXPECT_EQ(data[0].from.port, control[0].from.port + 1);
    EXPECT_EQ(data[0].bytes, session_command("IN"));
    // The first clock value is the clock base itself; the confirmation comes one step (100 ms,
    // 1,000 ticks) later, past 2^32, and carries the full 64-bit value.
    EXPECT_EQ(data[1].bytes, clock_packet(kSsrc, 0, kClockBase, 0, 0));
    EXPECT_EQ(data[2].bytes, clock_packet(kSsrc, 2, kClockBase, kPeerTime, kClockBase + 1'000));
    for (const Heard& h : data) {
      EXPECT_EQ(h.from, data[0].from);
    }

    peer.clear();
    ASSERT_TRUE(session->send(Bytes{0x90, 0x3C, 0x64}).has_value());
    peer.step();
    const std::vector<Heard> packets = peer.heard_on(Side::Data);
    // Before the timestamp stand 80 (RTP version 2), E1 (marker bit plus payload type 61 hex) and
    // the sequence number. The MIDI part is one length byte, 3, and the command without a delta
    // time.
    ASSERT_EQ(packets.size(), 1u);
    // The RTP timestamp is the low 32 bits of the session clock: 0x1_0000_03D8 -> 0x03D8.
    EXPECT_EQ(
        packets[0].bytes,
        join({{0x80, 0xE1}, {0xBF, 0xFF}, be32(0x03D8), be32(kSsrc), {0x03, 0x90, 0x3C, 0x64}}));
    peer.clear();
  }
  // The session went out of scope above, and its goodbyes must come from the same local ports as
  // its invitations.
  peer.step();
  ASSERT_EQ(peer.heard.size(), 2u);
  EXPECT_EQ(peer.heard[0].side, Side::Control);
  EXPECT_EQ(peer.heard[0].from, *local_control);
  EXPECT_EQ(peer.heard[0].bytes, session_command("BY"));
  EXPECT_EQ(peer.heard[1].side, Side::Data);
  EXPECT_EQ(peer.heard[1].from.port, local_control->port + 1);
  EXPECT_EQ(peer.heard[1].bytes, session_command("BY"));
}

// A goodbye is due only once both invitations were accepted. A refusal on the data port therefore
// leaves no "BY", not even on the control port that had accepted, while a failed clock exchange
// ends with one on each port.
TEST_F(RtpMidiSession, RefusesWithItsSentence) {
  struct Case {
    std::string_view name;
    Script script;
    std::string_view sentence;
    std::size_t control_invitations;
    std::size_t data_invitations;
    bool goodbye;  // Whether the peer hears "BY" on both ports.
  };
  // An unanswered port is invited three times before connect() gives up, and without an accepted
  // control port the data port is not invited at all. A refusal, a zero SSRC or a goodbye ends the
  // attempt at the first answer, so that count stays 1.
  const Case cases[] = {
      {"refused on control", {Invite::Refuse}, kRefused, 1, 0, false},
      {"refused on data", {Invite::Accept, Invite::Refuse}, kRefused, 1, 1, false},
      {"SSRC 0", {Invite::AcceptSsrcZero}, kNoIdentity, 1, 0, false},
      {"SSRC 0 on data", {Invite::Accept, Invite::AcceptSsrcZero}, kNoIdentity, 1, 1, false},
      {"SSRCs differ", {Invite::Accept, Invite::AcceptOtherSsrc}, kIdentityDiffers, 1, 1, false},
      {"goodbye on control", {Invite::Goodbye}, kEndedWhileConnecting, 1, 0, false},
      {"goodbye on data", {Invite::Accept, Invite::Goodbye}, kEndedWhileConnecting, 1, 1, false},
      {"no answer", {Invite::Silent}, kNoAnswer, 3, 0, false},
      {"stray answers are ignored", {Invite::Strays}, kNoAnswer, 3, 0, false},
      {"control answers, data not", {Invite::Accept, Invite::Silent}, kNoAnswer, 1, 3, false},
      {"no clock answer",
       {Invite::Accept, Invite::Accept, Clock::Silent},
       kClockUnconfirmed,
       1,
       1,
       true},
      {"goodbye instead of a clock answer",
       {Invite::Accept, Invite::Accept, Clock::Goodbye},
       kEndedWhileConnecting,
       1,
       1,
       true},
      {"clock answer for another timestamp",
       {Invite::Accept, Invite::Accept, Clock::WrongTimestamp},
       kClockUnconfirmed,
       1,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const Result<Session> session =
        Session::connect(kLoopback, peer.control_port(), driving(peer, 250ms));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.sentence);
    peer.step();
    EXPECT_EQ(peer.count(Side::Control, "IN"), c.control_invitations);
    EXPECT_EQ(peer.count(Side::Data, "IN"), c.data_invitations);
    EXPECT_EQ(peer.count(Side::Control, "BY"), c.goodbye ? 1u : 0u);
    EXPECT_EQ(peer.count(Side::Data, "BY"), c.goodbye ? 1u : 0u);
    if (c.goodbye) {
      EXPECT_EQ(peer.heard.back().bytes, session_command("BY"));
    }
  }
}

TEST_F(RtpMidiSession, NoAnswerOnTheDataPortEndsThreeSecondsAfterItsInvitation) {
  ScriptedPeer peer({Invite::Accept, Invite::Silent});
  std::optional<std::chrono::steady_clock::time_point> data_invited;
  const Result<Session> session = Session::connect(kLoopback, peer.control_port(), [&] {
    peer.step();
    // Noted before the clock moves, so it is the time of the pass that sent the invitation.
    if (!data_invited.has_value() && peer.count(Side::Data, "IN") > 0) {
      data_invited = morvel_base::clock::monotonic_now();
    }
    clock_.advance(50ms);
    return false;
  });
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), kNoAnswer);
  ASSERT_TRUE(data_invited.has_value());
  // Given up once 3 whole seconds passed since the first pass, which sent the invitation.
  const auto waited = morvel_base::clock::monotonic_now() - *data_invited;
  // The clock moves 50 ms at a time: the lower bound leaves room for two such steps, the upper
  // bound for none.
  EXPECT_GE(waited, 3s - 100ms);
  EXPECT_LE(waited, 3s);
}

TEST_F(RtpMidiSession, CancelCheckEndsEachWait) {
  struct Case {
    std::string_view name;
    Script script;
    Side side;  // The caller cancels once the peer heard `command` on this side.
    std::string_view command;
    bool goodbye;
  };
  const Case cases[] = {
      {"while inviting", {Invite::Silent}, Side::Control, "IN", false},
      {"while waiting for the clock",
       {Invite::Accept, Invite::Accept, Clock::Silent},
       Side::Data,
       "CK",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    // Cancels in the pass in which the peer first hears the command. At 10 ms a step that is well
    // before a timeout, so kCancelled cannot be mistaken for kNoAnswer or kClockUnconfirmed.
    const Result<Session> session = Session::connect(kLoopback, peer.control_port(), [&] {
      peer.step();
      clock_.advance(10ms);
      return peer.count(c.side, c.command) > 0;
    });
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), kCancelled);
    peer.step();
    EXPECT_EQ(peer.count(Side::Control, "BY"), c.goodbye ? 1u : 0u);
    EXPECT_EQ(peer.count(Side::Data, "BY"), c.goodbye ? 1u : 0u);
  }
}

// The data port is the control port plus one, and there is no port 65,536.
TEST_F(RtpMidiSession, RefusesControlPort65535) {
  const Result<Session> session = Session::connect(kLoopback, 65'535, [] { return false; });
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), kPortTooHigh);
}

// An open session against the well-behaved peer, with what the peer heard while opening it
// forgotten.
Session open_session(ScriptedPeer& peer, const Session::CancelCheck& driving) {
  Result<Session> session = Session::connect(kLoopback, peer.control_port(), driving);
  EXPECT_TRUE(session.has_value()) << session.error();
  // Has to drop datagrams still waiting in the peer's sockets too: the count-2 packet that ended
  // connect() is not read yet and would spoil the counts of the tests that use this.
  peer.clear();
  return std::move(*session);
}

// Three requests must go unanswered first: one on the control port, one with another SSRC and one
// a byte short. poll() still succeeds, so such input is dropped without ending the session.
TEST_F(RtpMidiSession, AnswersThePeersClockOnTheDataPortOnly) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  peer.send_from(Side::Control, clock_packet(kPeerSsrc, 0, 0xABC, 0, 0));
  peer.send_from(Side::Data, clock_packet(kPeerSsrc + 1, 0, 0xABD, 0, 0));  // Someone else.
  Bytes short_clock = clock_packet(kPeerSsrc, 0, 0xABE, 0, 0);
  short_clock.pop_back();
  peer.send_from(Side::Data, short_clock);
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  EXPECT_TRUE(peer.heard.empty());

  clock_.advance(5ms);
  peer.send_from(Side::Data, clock_packet(kPeerSsrc, 0, 0xABC, 0, 0));
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  ASSERT_EQ(peer.heard.size(), 1u);
  EXPECT_EQ(peer.heard[0].side, Side::Data);
  // Opened at 1,000 ticks past the base, one connect step earlier; 50 ticks since.
  EXPECT_EQ(peer.heard[0].bytes, clock_packet(kSsrc, 1, 0xABC, kClockBase + 1'050, 0));
}

TEST_F(RtpMidiSession, RenewsTheClockAfter20SecondsAndExpiresAfter55) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  peer.script.clock = Clock::Silent;
  // The first synchronisation completed just now, one connect step (100 ms) after the session
  // was built and its count-0 packet sent.
  const auto confirmed = morvel_base::clock::monotonic_now();
  // The renewal period runs from the sending of the last count-0 packet, 100 ms before confirmed.
  // This moment is exactly 20 s after it, which is not yet enough; 1 ms more is.
  clock_.set(confirmed + 20s - 100ms);
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  EXPECT_EQ(peer.count(Side::Data, "CK"), 0u);

  clock_.set(confirmed + 20s - 100ms + 1ms);
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  ASSERT_EQ(peer.count(Side::Data, "CK"), 1u);
  // The time is 20.001 s after the packet that carried kClockBase, which makes 200,010 ticks of
  // 0.1 ms.
  EXPECT_EQ(peer.heard_on(Side::Data).back().bytes,
            clock_packet(kSsrc, 0, kClockBase + 200'010, 0, 0));

  // Expiry, unlike renewal, counts from the completed exchange. At exactly 55 s the session is
  // still alive, 1 ms later it is not.
  clock_.set(confirmed + 55s);
  ASSERT_TRUE(session.poll().has_value());
  clock_.set(confirmed + 55s + 1ms);
  for (int attempt = 0; attempt < 2; ++attempt) {  // Expired stays expired.
    const Result<void> polled = session.poll();
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), kExpired);
  }
  peer.clear();
  const Result<void> sent = session.send(Bytes{0xC0, 0x01});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kExpired);
  peer.step();
  EXPECT_TRUE(peer.heard.empty());
}

TEST_F(RtpMidiSession, AnsweredRenewalKeepsTheSessionAlive) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  for (int round = 0; round < 4; ++round) {  // 4 x 21 s, far past the 55 s expiry.
    // Past the 20 s renewal and short of the 55 s expiry. Each completed exchange has to restart
    // both, or the third round, at 63 s, would fail.
    clock_.advance(21s);
    ASSERT_TRUE(session.poll().has_value());  // Sends the renewal.
    peer.step();                              // Answers it.
    ASSERT_TRUE(session.poll().has_value());  // Completes it.
  }
  peer.step();
  EXPECT_EQ(peer.count(Side::Data, "CK"), 8u);  // Four count-0 and four count-2 packets.
}

TEST_F(RtpMidiSession, PeersGoodbyeEndsTheSession) {
  for (const Side side : {Side::Control, Side::Data}) {
    SCOPED_TRACE(side == Side::Control ? "control" : "data");
    ScriptedPeer peer;
    Session session = open_session(peer, driving(peer));
    peer.send_from(side, answer("BY", kToken, kPeerSsrc + 1));  // Another SSRC: ignored.
    Bytes short_goodbye = answer("BY", kToken, kPeerSsrc);
    // The fields up to and including the SSRC take 2 + 2 + 4 + 4 + 4 = 16 bytes, so 15 cut the
    // SSRC short.
    short_goodbye.resize(15);
    peer.send_from(side, short_goodbye);
    ASSERT_TRUE(session.poll().has_value());
    ASSERT_TRUE(session.send(Bytes{0xC0, 0x01}).has_value());

    peer.send_from(side, answer("BY", kToken, kPeerSsrc));
    const Result<void> polled = session.poll();
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error(), kExpired);
    peer.clear();
    const Result<void> sent = session.send(Bytes{0xC0, 0x02});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), kExpired);
    peer.step();
    EXPECT_TRUE(peer.heard.empty());
  }
}

TEST_F(RtpMidiSession, SequenceNumberWrapsAt65536) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  const Bytes command{0xB0, 0x07, 0x64};
  // Sends BFFF to FFFE, 16,384 packets, so the next two carry FFFF and 0000. The clock stands
  // still meanwhile, so the session does not expire although it is not polled.
  for (std::uint32_t sequence = kFirstSequence; sequence < 0xFFFF; ++sequence) {
    ASSERT_TRUE(session.send(command).has_value());
    if (sequence % 128 == 0) {
      peer.clear();  // Keeps the peer's receive buffer from overflowing.
    }
  }
  peer.clear();
  ASSERT_TRUE(session.send(command).has_value());
  ASSERT_TRUE(session.send(command).has_value());
  peer.step();
  const std::vector<Heard> packets = peer.heard_on(Side::Data);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes[2], 0xFF);
  EXPECT_EQ(packets[0].bytes[3], 0xFF);
  EXPECT_EQ(packets[1].bytes[2], 0x00);
  EXPECT_EQ(packets[1].bytes[3], 0x00);
}

TEST_F(RtpMidiSession, RefusesAnOversizedPayloadWithoutUsingASequenceNumber) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  // The length field of an RTP MIDI packet has at most 12 bits, so 4,095 is the largest length it
  // can express.
  const Result<void> sent = session.send(Bytes(4'096, 0x01));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), codec::kPacketTooLarge);
  ASSERT_TRUE(session.send(Bytes{0xF8}).has_value());
  peer.step();
  const std::vector<Heard> packets = peer.heard_on(Side::Data);
  ASSERT_EQ(packets.size(), 1u);
  // The first word is 80E1 followed by the sequence number: 80E1BFFF & FFFF = BFFF.
  EXPECT_EQ(read32(packets[0].bytes, 0) & 0xFFFF, kFirstSequence);
}

TEST_F(RtpMidiSession, ReadsAtMost64DatagramsPerSocketAndPoll) {
  ScriptedPeer peer;
  Session session = open_session(peer, driving(peer));
  // Timestamps 0 to 64 number the 65 requests. The first poll answers 64 of them and leaves the
  // last in the socket, so the second poll must answer the one stamped 64.
  for (std::uint64_t i = 0; i < 65; ++i) {
    peer.send_from(Side::Data, clock_packet(kPeerSsrc, 0, i, 0, 0));
  }
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  EXPECT_EQ(peer.count(Side::Data, "CK"), 64u);
  ASSERT_TRUE(session.poll().has_value());
  peer.step();
  ASSERT_EQ(peer.count(Side::Data, "CK"), 65u);
  EXPECT_EQ(read64(peer.heard.back().bytes, 12), 64u);
}

TEST_F(RtpMidiSession, MovedSessionSaysGoodbyeOnce) {
  ScriptedPeer peer;
  std::map<int, Session> sessions;
  {
    // Moving into the map leaves an emptied source, whose destruction at the end of this block
    // must not say goodbye for the session that lives on.
    Session session = open_session(peer, driving(peer));
    sessions.emplace(1, std::move(session));
  }
  peer.step();
  EXPECT_TRUE(peer.heard.empty());
  sessions.clear();
  peer.step();
  EXPECT_EQ(peer.count(Side::Control, "BY"), 1u);
  EXPECT_EQ(peer.count(Side::Data, "BY"), 1u);
}

TEST(RtpMidiPackets, BuildersWriteTheFixedLayouts) {
  const auto invitation = exchange("IN", 0x01020304, 0x05064708);
  EXPECT_EQ(Bytes(invitation.begin(), invitation.end()), session_command("IN"));
  // The value 0102030405060708 differs in each byte, so a wrong byte order cannot go unnoticed.
  const auto packet = clock(0xA1B2C3D4, 2, 1, 0x0102030405060708, 0xFFFFFFFFFFFFFFFF);
  EXPECT_EQ(Bytes(packet.begin(), packet.end()),
            clock_packet(0xA1B2C3D4, 2, 1, 0x0102030405060708, 0xFFFFFFFFFFFFFFFF));
}

}  // namespace
}  // namespace morvel_output::rtpmidi
