// AppleMIDI sessions against an independent implementation: the npm package rtpmidi, run by
// node as output/tests/rtpmidi_partner/partner.js on 127.0.0.1, is invited by this side's
// sessions, completes its own clock synchronisation with them and prints each MIDI command it
// decoded. The package answers from the socket whose port parity matches the asking port, so
// a session whose control port is odd is never answered.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "output/src/rtpmidi.h"
#include "output/src/udp_socket.h"
#include "test_support/line_child.h"

namespace morvel_output::rtpmidi {
namespace {

using morvel_base::Result;

constexpr udp_socket::Ipv4 kLoopback{127, 0, 0, 1};
constexpr int kSessions = 20;
constexpr int kLineWaitMs = 5'000;
// One second in session clock ticks: a loopback round trip is far below it.
constexpr long kMostLatencyTicks = 10'000;

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

class RtpMidiInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(MORVEL_RTPMIDI_PARTNER_MODULES, R_OK), 0)
        << "the partner's npm packages are missing: the build installs them from "
        << "output/tests/rtpmidi_partner/package-lock.json";
    partner_.emplace(std::vector<std::string>{MORVEL_NODE, MORVEL_RTPMIDI_PARTNER});
    ASSERT_TRUE(partner_->started()) << "node could not be started";
    const std::optional<std::string> listening = next_line();
    ASSERT_TRUE(listening.has_value() && starts_with(*listening, "listening "))
        << "the partner did not start listening: " << partner_->printed();
    port_ = static_cast<std::uint16_t>(std::stoi(listening->substr(10)));
  }

  // The partner's next line that is not the empty one its log may leave.
  std::optional<std::string> next_line() {
    for (;;) {
      std::optional<std::string> line = partner_->line(kLineWaitMs);
      if (!line.has_value() || !line->empty()) {
        return line;
      }
    }
  }

  // The partner's next line, polling `session` every 5 ms meanwhile as its owner would, so
  // that the partner's clock packets are answered.
  std::optional<std::string> next_line_polling(Session& session) {
    for (int step = 0; step < kLineWaitMs / 5; ++step) {
      if (!session.poll().has_value()) {
        return std::nullopt;
      }
      if (std::optional<std::string> line = partner_->line(5); line.has_value() && !line->empty()) {
        return line;
      }
    }
    return std::nullopt;
  }

  std::optional<morvel_test_support::LineChild> partner_;
  std::uint16_t port_ = 0;
};

TEST_F(RtpMidiInterop, TwentySessionsInARowAreInStepAndDecoded) {
  for (int round = 0; round < kSessions; ++round) {
    SCOPED_TRACE("session " + std::to_string(round + 1));
    {
      Result<Session> session = Session::connect(kLoopback, port_, [] { return false; });
      ASSERT_TRUE(session.has_value()) << session.error();
      // Once our clock exchange ended the partner starts its own, which our poll answers.
      const std::optional<std::string> in_step = next_line_polling(*session);
      ASSERT_TRUE(in_step.has_value() && starts_with(*in_step, "in-step ")) << partner_->printed();
      const long latency = std::stol(in_step->substr(8));
      EXPECT_GE(latency, 0);
      EXPECT_LE(latency, kMostLatencyTicks);

      const std::uint8_t note = static_cast<std::uint8_t>(0x30 + round);
      ASSERT_TRUE(session->send(std::vector<std::uint8_t>{0x90, note, 0x64}).has_value());
      ASSERT_TRUE(session->send(std::vector<std::uint8_t>{0xC1, 0x05}).has_value());
      char expected_note[32];
      std::snprintf(expected_note, sizeof expected_note, "midi 90%02x64", note);
      EXPECT_EQ(next_line_polling(*session), std::optional<std::string>(expected_note))
          << partner_->printed();
      EXPECT_EQ(next_line_polling(*session), std::optional<std::string>("midi c105"))
          << partner_->printed();
      ASSERT_TRUE(session->poll().has_value());
    }
    // Dropping the session said goodbye.
    EXPECT_EQ(next_line(), std::optional<std::string>("ended")) << partner_->printed();
  }
}

}  // namespace
}  // namespace morvel_output::rtpmidi
