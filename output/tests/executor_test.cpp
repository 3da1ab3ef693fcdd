#include "output/src/executor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "output/src/journal.h"
#include "output/src/service_state.h"
#include "output/tests/cue_fixture.h"
#include "output/tests/scripted_peer.h"
#include "test_support/file_snapshot.h"
#include "test_support/udp_listener.h"

namespace morvel_output {
namespace {

using namespace std::chrono_literals;
using morvel_base::Result;
using morvel_test_support::UdpListener;
using testing::kJobId;
using testing::osc_packet;
using testing::queued_job;
using Bytes = std::vector<std::uint8_t>;

// A packet that is never due while a test runs.
constexpr std::uint32_t kNeverDue = 3'600'000;

class ExecutorTest : public testing::SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    Inner inner;
    inner.controller = shared_;
    inner.peer = std::make_shared<NoBand>(shared_);
    inner.path = folder_ / "output.json";
    inner.local_song = std::make_shared<LocalSongStatus>("Herstart de app", local_song_starting());
    state_ = std::make_shared<morvel_base::Guarded<Inner>>("Herstart de app", std::move(inner));
    arm_.armed.store(true);
  }

  // `packets` as a queued job of the current generation and stamp, kept in the journal.
  journal::Job queue(std::vector<journal::Packet> packets) {
    journal::Job job =
        queued_job(kJobId, current_stamp(), arm_.generation.load(), std::move(packets));
    const auto state = state_->lock();
    EXPECT_TRUE(state.has_value());
    const Result<void> kept =
        persist(**state, [&](journal::Journal& copy) { return copy.insert(job); });
    EXPECT_TRUE(kept.has_value()) << kept.error();
    return job;
  }

  // The first job as the journal file holds it now (read as it is, not settled as at start).
  journal::Job saved_job() {
    const Result<std::string> text =
        morvel_base::files::read_file(folder_ / "output-journal.json", journal::kMaxFileBytes);
    EXPECT_TRUE(text.has_value());
    const Result<boost::json::value> json =
        morvel_base::json::parse(text.has_value() ? *text : "", journal::kMaxFileBytes);
    EXPECT_TRUE(json.has_value());
    const Result<journal::Job> job =
        journal::Job::from_json(json.has_value() ? json->at("jobs").at(0) : boost::json::value());
    EXPECT_TRUE(job.has_value());
    return job.has_value() ? *job : journal::Job();
  }

  // A job whose second packet is never due is stopped by `interrupt` during its wait: it ends
  // "cancelled" with `error` and output is off.
  void expect_stopped_while_waiting(const std::function<void()>& interrupt,
                                    std::string_view error) {
    const UdpListener listener;
    const journal::Job job = queue(
        {osc_packet(0, listener.port(), {0x01}), osc_packet(kNeverDue, listener.port(), {0x02})});
    std::thread runner = start(job);
    ASSERT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x01})));
    interrupt();
    runner.join();

    EXPECT_FALSE(listener.receive(50).has_value());
    const journal::Job saved = saved_job();
    EXPECT_EQ(saved.phase, journal::kCancelled);
    EXPECT_EQ(saved.error, error);
    EXPECT_EQ(saved.attempted, 1u);
    EXPECT_EQ(saved.sent, 1u);
    EXPECT_FALSE(arm_.armed.load());
    EXPECT_EQ(arm_.generation.load(), 2u);
    EXPECT_EQ(service_error(), "");
  }

  std::string service_error() {
    const auto state = state_->lock();
    return state.has_value() ? (*state)->error : "poisoned";
  }

  std::thread start(const journal::Job& job) {
    return std::thread([this, job] { run(*state_, arm_, sessions_, job); });
  }

  SharedState state_;
  ArmState arm_;
  Sessions sessions_;
};

TEST_F(ExecutorTest, SendsEachOscPacketNoEarlierThanItsTime) {
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
  // The monotonic clock moves only when the test moves it, so the start instant is `origin`
  // and the clock's reading when a datagram arrives bounds the time it was sent at.
  const auto origin = std::chrono::steady_clock::time_point{} + 1000h;
  morvel_base::clock::ScopedMonotonicClock clock(origin);
  const journal::Job job = queue({osc_packet(0, listener.port(), {0x2F, 0x61}),
                                  osc_packet(50, listener.port(), {0x2F, 0x62}),
                                  osc_packet(100, listener.port(), {0x2F, 0x63})});
  std::thread runner = start(job);

  std::vector<std::pair<Bytes, std::chrono::milliseconds>> arrived;
  std::chrono::milliseconds elapsed{0};
  if (const std::optional<Bytes> first = listener.receive(5000)) {
    arrived.emplace_back(*first, elapsed);
  }
  while (arrived.size() < 3 && !arrived.empty() && elapsed < 2s) {
    clock.advance(5ms);
    elapsed += 5ms;
    if (const std::optional<Bytes> datagram = listener.receive(30)) {
      arrived.emplace_back(*datagram, elapsed);
    }
  }
  runner.join();

  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_EQ(arrived[0].first, (Bytes{0x2F, 0x61}));
  EXPECT_EQ(arrived[1].first, (Bytes{0x2F, 0x62}));
  EXPECT_EQ(arrived[2].first, (Bytes{0x2F, 0x63}));
  EXPECT_GE(arrived[1].second, 50ms);
  EXPECT_GE(arrived[2].second, 100ms);
  EXPECT_FALSE(listener.receive(50).has_value());

  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kSent);
  EXPECT_EQ(saved.attempted, 3u);
  EXPECT_EQ(saved.sent, 3u);
  EXPECT_EQ(saved.error, "");
  EXPECT_TRUE(arm_.armed.load());
  EXPECT_EQ(arm_.generation.load(), 1u);
}

// How often the journal file was renamed into place in `folder` since this began.
class JournalWrites {
 public:
  explicit JournalWrites(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    // The temporary's move away is watched too: without an event between them, the system
    // would fold successive moves into place into one.
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~JournalWrites() { ::close(fd_); }
  JournalWrites(const JournalWrites&) = delete;
  JournalWrites& operator=(const JournalWrites&) = delete;

  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
            std::string_view(event->name) == "output-journal.json") {
          ++count_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  const int fd_;
  int count_ = 0;
};

// Packets due at the same moment are written together, once after them (their attempt mark
// stays in memory until then), then the job's end, however many there are.
TEST_F(ExecutorTest, PacketsDueTogetherAreWrittenOnce) {
  const UdpListener listener;
  std::vector<journal::Packet> packets;
  for (std::uint8_t n = 0; n < 8; ++n) {
    packets.push_back(osc_packet(0, listener.port(), {0x2F, n}));
  }
  const journal::Job job = queue(std::move(packets));
  JournalWrites writes(folder_);
  run(*state_, arm_, sessions_, job);

  for (std::uint8_t n = 0; n < 8; ++n) {
    EXPECT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x2F, n})));
  }
  EXPECT_EQ(writes.count(), 2);
  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kSent);
  EXPECT_EQ(saved.attempted, 8u);
  EXPECT_EQ(saved.sent, 8u);
}

// Packets leave without waiting for the disk after their job was queued, so the file the
// restart after a crash would find at any moment once a packet left must still hold the job
// in flight: settled "uncertain", never sent again, never lost.
TEST_F(ExecutorTest, ACrashAnyTimeAfterAPacketLeftFindsItsJobUncertain) {
  const UdpListener listener;
  const journal::Job job = queue(
      {osc_packet(0, listener.port(), {0x01}), osc_packet(kNeverDue, listener.port(), {0x02})});
  std::thread runner = start(job);
  ASSERT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x01})));
  const std::filesystem::path left = folder_ / "after-crash" / "output-journal.json";
  std::filesystem::create_directories(left.parent_path());
  ASSERT_NO_FATAL_FAILURE(
      morvel_test_support::copy_snapshot(folder_ / "output-journal.json", left));
  ASSERT_TRUE(disarm_parts(*state_, arm_).has_value());
  runner.join();

  const Result<journal::Journal> restarted = journal::Journal::load(left);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const journal::Job* found = restarted->find(job.id);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->phase, journal::kUncertain);
  EXPECT_EQ(found->error, "App stopte tijdens uitvoering; wordt niet opnieuw verstuurd");
}

// A hand-off that queued a job while holding the controller's lock vouches for the show state
// until it lets go: the packet leaves while it still builds its answer. Without its word, or
// with the word of a holding that has ended, the check waits for the lock.
TEST_F(ExecutorTest, OnlyTheHoldingThatQueuedTheJobLetsItLeaveWithoutTheControllersLock) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> releases_behind;  // None: no word; 0: this holding's.
    bool leaves_while_held;
  };
  const Case cases[] = {
      {"vouched for by this holding", 0, true},
      {"no word", std::nullopt, false},
      {"the word of an earlier holding", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UdpListener listener;
    journal::Job job = queue({osc_packet(0, listener.port(), {0x01})});
    auto locked = shared_->lock();
    ASSERT_TRUE(locked.has_value());
    std::optional<morvel_base::Guarded<morvel_show_core::Controller>::Locked> held(
        std::move(*locked));
    if (c.releases_behind.has_value()) {
      const auto state = state_->lock();
      ASSERT_TRUE(state.has_value());
      (*state)->vouch = Inner::Vouch{job.id, shared_->releases() - *c.releases_behind};
    }
    std::thread runner = start(job);
    const std::optional<Bytes> early = listener.receive(c.leaves_while_held ? 5000 : 200);
    EXPECT_EQ(early.has_value(), c.leaves_while_held);
    held.reset();
    if (!early.has_value()) {
      EXPECT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x01})));
    }
    runner.join();
    EXPECT_EQ(saved_job().phase, journal::kSent);
    EXPECT_TRUE(arm_.armed.load());
    const auto state = state_->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE((*state)->vouch.has_value());
    (*state)->journal = journal::Journal();  // The next case queues its job afresh.
  }
}

// A packet of such a group that fails leaves the whole group attempted and none recorded as
// sent: the job is uncertain, never repeated, though the packet before it did leave.
TEST_F(ExecutorTest, AFailureInsideAGroupLeavesTheJobUncertain) {
  const UdpListener listener;
  run(*state_, arm_, sessions_,
      queue({osc_packet(0, listener.port(), {0x2F, 0x61}),
             osc_packet(0, 0, {0x2F, 0x62}),  // Port 0: the system refuses to send.
             osc_packet(0, listener.port(), {0x2F, 0x63})}));

  EXPECT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x2F, 0x61})));
  EXPECT_FALSE(listener.receive(50).has_value());
  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kUncertain);
  EXPECT_EQ(saved.attempted, 3u);
  EXPECT_EQ(saved.sent, 0u);
  EXPECT_FALSE(arm_.armed.load());
}

TEST_F(ExecutorTest, ADisarmDuringTheWaitEndsTheJob) {
  expect_stopped_while_waiting([&] { ASSERT_TRUE(disarm_parts(*state_, arm_).has_value()); },
                               kOutputStopped);
}

TEST_F(ExecutorTest, ALibraryEditDuringTheWaitEndsTheJob) {
  expect_stopped_while_waiting([&] { rename_alpha("alpha (live)"); }, kShowChanged);
}

TEST_F(ExecutorTest, AJobOfAnOlderGenerationFailsWithoutSwitchingOutputOffAgain) {
  const UdpListener listener;
  journal::Job job = queue({osc_packet(0, listener.port(), {0x01})});
  arm_.generation.store(2);  // Switched off and on again since the job was made.
  run(*state_, arm_, sessions_, job);

  EXPECT_FALSE(listener.receive(50).has_value());
  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kFailed);
  EXPECT_EQ(saved.error, kOutputStopped);
  EXPECT_EQ(saved.attempted, 0u);
  EXPECT_TRUE(arm_.armed.load());
  EXPECT_EQ(arm_.generation.load(), 2u);
}

TEST_F(ExecutorTest, ANativePacketEndsTheJobBeforeAnythingIsSentWithoutASender) {
  const UdpListener listener;
  journal::Packet native = osc_packet(10, 0, {0xC0, 0x01});
  native.transport = "android_midi";
  native.android = native_midi::Target{"GP-50 BLE", std::nullopt, std::nullopt, std::nullopt, 0};
  run(*state_, arm_, sessions_, queue({osc_packet(0, listener.port(), {0x01}), native}));

  EXPECT_FALSE(listener.receive(50).has_value());
  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kFailed);
  EXPECT_EQ(saved.error, kNativeUnavailable);
  EXPECT_FALSE(arm_.armed.load());
  EXPECT_EQ(arm_.generation.load(), 2u);
}

TEST_F(ExecutorTest, AStartProblemRefusesTheFirstPacketAndStaysTheServicesError) {
  const UdpListener listener;
  const journal::Job job = queue({osc_packet(0, listener.port(), {0x01})});
  {
    const auto state = state_->lock();
    ASSERT_TRUE(state.has_value());
    (*state)->start_problem = true;
    (*state)->error = "Verzendregistratie beschadigd; uitvoer blijft uit";
  }
  run(*state_, arm_, sessions_, job);

  EXPECT_FALSE(listener.receive(50).has_value());
  EXPECT_EQ(service_error(), "Verzendregistratie beschadigd; uitvoer blijft uit");
  EXPECT_EQ(saved_job().phase, journal::kQueued);  // The file is never touched.
  EXPECT_FALSE(arm_.armed.load());
}

TEST_F(ExecutorTest, AJobWithoutPacketsIsSentAndCommitsItsPresetDecision) {
  namespace core = morvel_show_core;
  const std::string preset_id = core::testing_support::numbered_uuid(1);
  std::optional<core::preset_navigation::Decision> decision;
  {
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    core::Data& data = core::ControllerTestAccess::data(**controller);
    core::midi::Preset preset;
    preset.id = preset_id;
    preset.name = "Intro";
    preset.steps = {
        core::midi::Step{"port:Keys", 0, core::midi::Message{core::midi::Raw{{0xC0, 0x01}}}}};
    core::Song song = core::testing_support::song(testing::kAlpha, "alpha");
    song.presets = {preset_id};
    const std::string song_key = std::string(core::kSongPrefix) + std::string(testing::kAlpha);
    ASSERT_TRUE(
        data.store.edit("preset:" + preset_id, data.actor, preset.to_json(), {}).has_value());
    ASSERT_TRUE(data.store.edit(song_key, data.actor, song.to_json(), data.store.heads(song_key))
                    .has_value());
    data.current = std::string(testing::kAlpha);
    const Result<core::preset_navigation::Prepared> prepared =
        (*controller)->prepare_preset(boost::json::object{{"id", testing::kAlpha}}, 1);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_TRUE(prepared->decision.has_value());
    decision = prepared->decision;
    EXPECT_EQ((*controller)->sent_preset_status(1).at("index"), nullptr);
  }
  const journal::Job job = queue({});
  {
    const auto state = state_->lock();
    ASSERT_TRUE(state.has_value());
    (*state)->pending_decisions.emplace(job.id, *decision);
  }
  run(*state_, arm_, sessions_, job);

  EXPECT_EQ(saved_job().phase, journal::kSent);
  EXPECT_TRUE(state_->lock().value()->pending_decisions.empty());
  EXPECT_FALSE(state_->lock().value()->running_job.has_value());
  EXPECT_EQ(shared_->lock().value()->sent_preset_status(1).at("index"), 0);
}

journal::Packet midi_packet(std::uint32_t at_ms, std::uint16_t port, Bytes bytes) {
  journal::Packet packet = osc_packet(at_ms, port, std::move(bytes));
  packet.route = "Keys";
  packet.transport = "rtp_midi";
  return packet;
}

TEST_F(ExecutorTest, APeersGoodbyeAfterTheFirstPacketEndsTheJob) {
  testing::PumpedPeer peer(testing::PumpedPeer::Goodbye::AfterFirstMidi);
  run(*state_, arm_, sessions_,
      queue({midi_packet(0, peer.control_port(), {0xC0, 0x01}),
             midi_packet(kNeverDue, peer.control_port(), {0xC0, 0x02})}));

  EXPECT_EQ(peer.midi_packets(), 1u);
  const journal::Job saved = saved_job();
  EXPECT_EQ(saved.phase, journal::kCancelled);
  EXPECT_EQ(saved.error, rtpmidi::kExpired);
  EXPECT_EQ(saved.attempted, 1u);
  EXPECT_EQ(saved.sent, 1u);
  EXPECT_FALSE(arm_.armed.load());
  // The session stays in the worker's map; the worker drops it on its next idle pass.
  EXPECT_EQ(sessions_.size(), 1u);
}

// A MIDI session that never answers stops the cue before its first packet, and the sentence
// says what was not sent: only MIDI in a MIDI cue, nothing at all in a cue with OSC too.
TEST_F(ExecutorTest, AnUnansweredSessionSaysWhatOfTheCueWasNotSent) {
  struct Case {
    std::string_view name;
    bool with_osc;
    std::string_view error;
  };
  const Case cases[] = {
      {"MIDI only", false, rtpmidi::kNoAnswer},
      {"MIDI and OSC", true, kNoAnswerNothingSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm_.armed.store(true);
    const UdpListener silent_peer;
    const UdpListener osc;
    std::vector<journal::Packet> packets = {midi_packet(0, silent_peer.port(), {0xC0, 0x01})};
    if (c.with_osc) {
      packets.insert(packets.begin(), osc_packet(0, osc.port(), {0x01}));
    }
    run(*state_, arm_, sessions_, queue(std::move(packets)));

    EXPECT_FALSE(osc.receive(50).has_value());
    const journal::Job saved = saved_job();
    EXPECT_EQ(saved.phase, journal::kFailed);
    EXPECT_EQ(saved.error, c.error);
    EXPECT_EQ(saved.attempted, 0u);
    EXPECT_FALSE(arm_.armed.load());
    std::filesystem::remove(folder_ / "output-journal.json");
    state_->lock().value()->journal = journal::Journal();
  }
}

}  // namespace
}  // namespace morvel_output
