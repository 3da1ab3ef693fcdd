#include "output/src/service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/threads.h"
#include "output/src/route.h"
#include "output/src/worker_threads.h"
#include "output/tests/cue_fixture.h"
#include "output/tests/scripted_peer.h"
#include "output/tests/service_access.h"
#include "test_support/eventually.h"
#include "test_support/udp_listener.h"

namespace morvel_output {

namespace {

using namespace std::chrono_literals;
using morvel_base::Result;
using morvel_test_support::eventually;
using morvel_test_support::UdpListener;
using testing::kJobId;
using testing::kOtherJobId;
using testing::osc_packet;
using testing::queued_job;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kJournalDamaged = "Verzendregistratie beschadigd; uitvoer blijft uit";

// A native sender that only counts how often it was told to stop.
class CountingSender final : public native_midi::Sender {
 public:
  boost::json::value status() override { return nullptr; }
  Result<void> connect(const native_midi::Target&) override { return {}; }
  Result<void> send(const native_midi::Target&, std::span<const std::uint8_t>) override {
    return {};
  }
  void disconnect() override { ++stops; }
  std::atomic<int> stops{0};
};

class ServiceTest : public testing::SharedLibraryTest {
 protected:
  Result<std::shared_ptr<Service>> create() {
    return Service::create(output_file_, shared_, band_, gateway_);
  }
  // Reports a failure without stopping the test, as a fatal gtest assertion cannot be used in a
  // function that returns a value. The caller has to stop on the null pointer itself.
  std::shared_ptr<Service> created() {
    Result<std::shared_ptr<Service>> service = create();
    EXPECT_TRUE(service.has_value()) << service.error();
    return service.has_value() ? *service : nullptr;
  }

  void write(const std::filesystem::path& file, std::string_view text) {
    ASSERT_TRUE(
        morvel_base::files::write_atomically(file, text, morvel_base::files::Privacy::Shared)
            .has_value());
  }
  // An unreadable file gives an empty text, which no case here expects, so the comparison fails.
  std::string read(const std::filesystem::path& file) {
    const Result<std::string> text = morvel_base::files::read_file(file, 1 << 20);
    return text.has_value() ? *text : "";
  }

  // Keeps `job` in the service's journal.
  void keep(Service& service, const journal::Job& job) {
    // The lock lasts until the function returns, so the insert and its saving are one step to
    // others that take it. A failed assertion here ends only this helper, not the test that called
    // it.
    const auto state = ServiceTestAccess::state(service)->lock();
    ASSERT_TRUE(state.has_value());
    const Result<void> kept =
        persist(**state, [&](journal::Journal& copy) { return copy.insert(job); });
    ASSERT_TRUE(kept.has_value()) << kept.error();
  }
  // Copies the job out, so that the result can be read after the lock is gone. The position
  // follows the order in which jobs were kept, and that job must already be in the journal.
  journal::Job job_in(Service& service, std::size_t position) {
    const auto state = ServiceTestAccess::state(service)->lock();
    EXPECT_TRUE(state.has_value());
    return (*state)->journal.jobs()[position];
  }

  const std::filesystem::path output_file_ = folder_ / "output.json";
  const std::filesystem::path journal_file_ = folder_ / "output-journal.json";
  const std::shared_ptr<testing::KeepingBand> band_ = std::make_shared<testing::KeepingBand>();
  const std::shared_ptr<testing::SwitchedGateway> gateway_ =
      std::make_shared<testing::SwitchedGateway>();
};

TEST_F(ServiceTest, CreationKeepsADamagedFileAndShowsItsProblem) {
  struct Case {
    std::string_view name;
    std::optional<std::string> routes;   // `output.json`; none: no file.
    std::optional<std::string> journal;  // `output-journal.json`; none: no file.
    std::string_view error;
  };
  // Brackets plus 32'766 spaces make 32'768 bytes of valid JSON, an empty list, so one space more
  // can only fail on its size. With both files damaged the journal's sentence is the one shown.
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, ""},
      {"routes of exactly 32768 bytes", "[]" + std::string(32'766, ' '), std::nullopt, ""},
      {"routes of 32769 bytes", "[]" + std::string(32'767, ' '), std::nullopt, kRoutesDamaged},
      {"damaged routes", "[{\"key\":", std::nullopt, kRoutesDamaged},
      {"damaged routes and journal", "[{\"key\":", "{\"jobs\":7}", kJournalDamaged},
      {"damaged journal", std::nullopt, "not json", kJournalDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(output_file_);
    std::filesystem::remove(journal_file_);
    if (c.routes.has_value()) {
      write(output_file_, *c.routes);
    }
    if (c.journal.has_value()) {
      write(journal_file_, *c.journal);
    }
    const std::shared_ptr<Service> service = created();
    ASSERT_NE(service, nullptr);
    {
      const auto state = ServiceTestAccess::state(*service)->lock();
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ((*state)->error, c.error);
      EXPECT_EQ((*state)->start_problem, !c.error.empty());
      EXPECT_TRUE((*state)->routes.empty());
      EXPECT_TRUE((*state)->journal.jobs().empty());
      EXPECT_EQ((*state)->local_song->lock().value()->at("state"), "starting");
    }
    // Output starts switched off, damaged files or not, with generation 1; the later checks for 2
    // count from here.
    EXPECT_FALSE(ServiceTestAccess::arm(*service).armed.load());
    EXPECT_EQ(ServiceTestAccess::arm(*service).generation.load(), 1u);
    // Damaged files stay exactly as they were found.
    EXPECT_EQ(std::filesystem::exists(output_file_), c.routes.has_value());
    if (c.routes.has_value()) {
      EXPECT_EQ(read(output_file_), *c.routes);
    }
    if (c.journal.has_value()) {
      EXPECT_EQ(read(journal_file_), *c.journal);
    }
  }
}

using ServiceDeathTest = ServiceTest;

// In a child of its own, so that a starter ending the program ends only the child: the
// creation fails with the thread's sentence, and the process goes on serving.
TEST_F(ServiceDeathTest, AThreadThatCannotStartFailsTheCreationWithItsSentence) {
  // This style runs the test binary anew for the child, which then has no half-copied threads from
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view thread, sentence;
  };
  const Case cases[] = {
      {"morvel-local-title", "Lokale titelkoppeling kon niet starten"},
      {"morvel-output", "Uitvoerworker kon niet starten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    // The exit code tells which step went wrong: 2 when the creation succeeded although its thread
    // was refused, 3 when the later service did not start or answer, 0 when all went well. Locals
    // are destroyed when the lambda returns, which std::exit alone would not do.
    const auto refused_then_served = [&]() -> int {
      // Declared outside the refusal's block, because the error is read after threads can start
      // again.
      std::optional<Result<std::shared_ptr<Service>>> refused;
      {
        const morvel_base::threads::ScopedThreadRefusal no_thread{std::string(c.thread)};
        refused.emplace(create());
      }
      if (refused->has_value()) {
        return 2;
      }
      std::fprintf(stderr, "%s\n", refused->error().c_str());
      // Once threads can be had again, a new service starts and answers.
      const Result<std::shared_ptr<Service>> again = create();
      if (!again.has_value() || !(*again)->status().has_value()) {
        return 3;
      }
      return 0;
    };
    EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
                std::string(c.sentence));
  }
}

TEST_F(ServiceTest, SuspendEndsAQueuedJobAndResumeLeavesOutputOff) {
  gateway_->on.store(true);  // The worker stands still, so the job stays queued.
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ArmState& arm = ServiceTestAccess::arm(*service);
  keep(*service, queued_job(kJobId, current_stamp(), 1, {osc_packet(0, 9, {0x01})}));
  // Set directly and not through the service, so the generation is still 1 and the 2 below comes
  // from the suspend alone.
  arm.armed.store(true);

  ASSERT_TRUE(service->suspend(true).has_value());
  EXPECT_TRUE(arm.sleep.load());
  EXPECT_FALSE(arm.armed.load());
  EXPECT_EQ(arm.generation.load(), 2u);
  EXPECT_EQ(ServiceTestAccess::audio(*service).download_generation(), 1u);
  const journal::Job ended = job_in(*service, 0);
  EXPECT_EQ(ended.phase, journal::kCancelled);
  EXPECT_EQ(ended.error, kDisarmedJobs);

  // Resuming clears the sleep flag but leaves armed false, so output has to be switched on anew,
  // and the cancelled job does not come back.
  ASSERT_TRUE(service->suspend(false).has_value());
  EXPECT_FALSE(arm.sleep.load());
  EXPECT_FALSE(arm.armed.load());
  EXPECT_EQ(job_in(*service, 0).phase, journal::kCancelled);
}

TEST_F(ServiceTest, CueReleaseSwitchesOutputOffAndSucceedsOnceTheServiceIsGone) {
  std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(band_->release);
  ArmState& arm = ServiceTestAccess::arm(*service);
  arm.armed.store(true);
  ASSERT_TRUE(band_->release().has_value());
  EXPECT_FALSE(arm.armed.load());
  EXPECT_EQ(arm.generation.load(), 2u);

  // The band still holds the callback after the service is gone. With nothing left to switch off,
  // it has to report success instead of an error.
  service.reset();
  EXPECT_TRUE(band_->release().has_value());
}

TEST_F(ServiceTest, TheWorkerRunsQueuedJobsInJournalOrder) {
  const UdpListener listener;
  ASSERT_EQ(listener.problem(), "");
  // Holds the worker back until both jobs are in the journal and output is armed. Otherwise the
  // first job could be sent before the second one exists, and the test would say nothing about
  // order.
  gateway_->on.store(true);
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  const std::string digest = current_stamp();
  keep(*service, queued_job(kJobId, digest, 1, {osc_packet(0, listener.port(), {0x01})}));
  keep(*service, queued_job(kOtherJobId, digest, 1, {osc_packet(0, listener.port(), {0x02})}));
  ServiceTestAccess::arm(*service).armed.store(true);
  gateway_->on.store(false);

  EXPECT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x01})));
  EXPECT_EQ(listener.receive(5000), (std::optional<Bytes>(Bytes{0x02})));
  // The datagram can arrive before the journal shows the job as sent, so this polls up to 500
  // times 10 ms, about 5 s.
  for (int attempt = 0; attempt < 500 && job_in(*service, 1).phase != journal::kSent; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(job_in(*service, 0).phase, journal::kSent);
  EXPECT_EQ(job_in(*service, 1).phase, journal::kSent);
}

TEST_F(ServiceTest, SessionsServeTheNextJobUntilTheGenerationMoves) {
  testing::PumpedPeer peer;
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  journal::Packet midi = osc_packet(0, peer.control_port(), {0xC0, 0x01});
  midi.transport = "rtp_midi";
  ServiceTestAccess::arm(*service).armed.store(true);
  keep(*service, queued_job(kJobId, current_stamp(), 1, {midi}));
  for (int attempt = 0; attempt < 500 && job_in(*service, 0).phase != journal::kSent; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(job_in(*service, 0).phase, journal::kSent);

  // The next job to the same peer goes out over the session the first one opened.
  keep(*service, queued_job(kOtherJobId, current_stamp(), 1, {midi}));
  for (int attempt = 0; attempt < 500 && job_in(*service, 1).phase != journal::kSent; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(job_in(*service, 1).phase, journal::kSent);
  // Sent is journalled as the datagram leaves; the peer's own thread may still be reading it.
  for (int attempt = 0; attempt < 500 && peer.midi_packets() < 2; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peer.midi_packets(), 2u);
  // One invitation for two packets shows that the second job reused the session, and no BY shows
  // that it was not closed in between.
  EXPECT_EQ(peer.count(testing::Side::Control, "IN"), 1u);
  EXPECT_EQ(peer.count(testing::Side::Control, "BY"), 0u);

  ASSERT_TRUE(service->disarm().has_value());
  // The wait is for the Data side's BY. The Control side is then checked without a wait of its
  // own, so its BY must have come by that time.
  for (int attempt = 0; attempt < 500 && peer.count(testing::Side::Data, "BY") == 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(peer.count(testing::Side::Control, "BY"), 1u);
  EXPECT_EQ(peer.count(testing::Side::Data, "BY"), 1u);
}

TEST_F(ServiceTest, StopSaysGoodbyeOnBothPortsOfEverySessionWhileTheServiceIsStillHeld) {
  testing::PumpedPeer rack;
  testing::PumpedPeer keys;
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  std::vector<journal::Packet> packets;
  // One job with a packet for each peer opens two sessions, so that the stop has more than one to
  // close.
  for (const testing::PumpedPeer* peer : {&rack, &keys}) {
    journal::Packet midi = osc_packet(0, peer->control_port(), {0xC0, 0x01});
    midi.transport = "rtp_midi";
    packets.push_back(midi);
  }
  ArmState& arm = ServiceTestAccess::arm(*service);
  arm.armed.store(true);
  keep(*service, queued_job(kJobId, current_stamp(), 1, packets));
  ASSERT_TRUE(eventually([&] { return rack.midi_packets() == 1 && keys.midi_packets() == 1; }));
  // Both sessions stay open after the job, until the service ends.
  EXPECT_EQ(rack.count(testing::Side::Control, "BY") + keys.count(testing::Side::Control, "BY"),
            0u);

  // The test still holds the service, so the goodbyes must come from stop() and not from the
  // destructor.
  service->stop();
  for (testing::PumpedPeer* peer : {&rack, &keys}) {
    EXPECT_TRUE(eventually([&] { return peer->count(testing::Side::Data, "BY") == 1; }));
    EXPECT_EQ(peer->count(testing::Side::Control, "BY"), 1u);
  }
  EXPECT_TRUE(arm.stop.load());
  EXPECT_FALSE(arm.armed.load());
  service->stop();  // Stopped for good: nothing more to do.
  EXPECT_TRUE(service->status().has_value());
}

TEST_F(ServiceTest, ShutdownTellsTheNativeSenderToStop) {
  std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  const auto sender = std::make_shared<CountingSender>();
  {
    const auto state = ServiceTestAccess::state(*service)->lock();
    ASSERT_TRUE(state.has_value());
    (*state)->native_sender = sender;
  }
  service.reset();
  // The test's own pointer keeps the sender alive for this check. More than one stop is allowed;
  // none is not.
  EXPECT_GE(sender->stops.load(), 1);
}

TEST_F(ServiceTest, SampleDeviceRouteFollowsTheLibrarysRoute) {
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->sample_device_route().value(), false);
  {
    // Changed in the library itself and not through the service, so the second answer shows that
    // the service follows the library's current route.
    const auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    ASSERT_TRUE((*controller)->sample_route("device").has_value());
  }
  EXPECT_EQ(service->sample_device_route().value(), true);
}

TEST(ChooseTitle, TakesTheBandLeadersSongOnlyWhileItManagesTheShow) {
  LocalSong local;
  local.link_on = false;
  local.title = "alpha";
  local.display = boost::json::object{{"next", "Beta"}};
  local.recorder = boost::json::object{{"song", "alpha"}};
  const boost::json::value leader_song =
      boost::json::object{{"title", "Zomer"}, {"display", "D"}, {"recorder", {{"song", "z"}}}};
  struct Case {
    std::string_view name;
    boost::json::value broadcast;
    std::optional<std::string> title;
    boost::json::value display;
    std::optional<boost::json::value> recorder;
  };
  // A managed show takes title, display and recorder together from the leader's song. Without a
  // usable title nothing of it counts: in the last case the recorder "x" is dropped along with the
  // title 7, and the local alpha does not step in.
  const Case cases[] = {
      {"own show", {{"managed", false}}, "alpha", local.display, local.recorder},
      {"managed",
       {{"managed", true}, {"song", leader_song}},
       "Zomer",
       "D",
       boost::json::value{{"song", "z"}}},
      {"managed without song",
       {{"managed", true}, {"song", nullptr}},
       std::nullopt,
       nullptr,
       std::nullopt},
      {"managed, title no string",
       {{"managed", true}, {"song", {{"title", 7}, {"recorder", "x"}}}},
       std::nullopt,
       nullptr,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TitleChoice choice = choose_title(local, c.broadcast);
    EXPECT_FALSE(choice.link_on);  // Always the library's switch.
    EXPECT_EQ(choice.title, c.title);
    EXPECT_EQ(choice.display, c.display);
    EXPECT_EQ(choice.recorder, c.recorder);
  }
}

}  // namespace
}  // namespace morvel_output
