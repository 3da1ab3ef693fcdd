#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/udp.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/trigger_settings.h"
#include "output/src/route.h"
#include "output/src/service.h"
#include "output/tests/cue_fixture.h"
#include "output/tests/service_access.h"
#include "test_support/file_snapshot.h"
#include "test_support/udp_listener.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_base::Result;
using morvel_show_core::Controller;
using morvel_show_core::testing_support::kAlpha;
using morvel_show_core::testing_support::kBeta;
using morvel_test_support::UdpListener;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPresetId = "7d3e5f10-2a4b-4c6d-8e9f-000000000001";
// The sentences are compared word for word, so a new wording in the service needs the same change
// here.
constexpr std::string_view kPaused =
    "Nummer gekozen; automatische cues gepauzeerd omdat uitvoer UIT staat";
constexpr std::string_view kFollowing = "Stop eerst nummer volgen om zelf een nummer te kiezen";
constexpr std::string_view kNewSong = "Nieuw nummer gekozen; overige berichten gestopt";

// "/scene" with the integer 3, as the encoder writes it.
const Bytes kSceneThree{'/', 's', 'c', 'e', 'n', 'e', 0, 0, ',', 'i', 0, 0, 0, 0, 0, 3};

// Compares as a whole json value, so a null or a number in the answer makes the check fail instead
// of throwing.
bj::value json_text(std::string_view text) { return bj::string(text); }

// A device without band whose answers the test sets, and which, like the peer link, takes the
// show controller's lock inside every answer and may call back into the output service.
class CallingBand final : public BandLink {
 public:
  explicit CallingBand(SharedController controller) : controller_(std::move(controller)) {}

  // Answers at once. Only the three answers that go through call_back take the controller's lock.
  Result<boost::json::value> status() override { return boost::json::object(); }
  Result<bool> output_restricted() override {
    // The call back comes before the flag is read, so a lock that fails becomes this answer's
    // error.
    TRY(call_back());
    return restricted.load();
  }
  Result<void> cue_permission() override { return call_back(); }
  Result<bool> is_following_live() override {
    TRY(call_back());
    return following.load();
  }
  Result<void> on_cue_release(CueRelease) override { return {}; }
  // Grants permission by running the step at once on the caller's thread and passing on its
  // answer, errors included.
  Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  Result<boost::json::value> broadcast_song() override {
    return boost::json::object{{"managed", false}};
  }
  Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }

  // Atomic because the test thread stores them while the output worker may be asking.
  std::atomic<bool> restricted{false};
  std::atomic<bool> following{false};
  // Weak because the service is created with this band: a strong pointer back could leave the two
  // keeping each other alive.
  std::weak_ptr<Service> service;  // Called back when set.

 private:
  // Takes the controller's lock by itself first and lets it go at the inner brace, then calls the
  // service. Keeping it would mean holding the controller's lock while waiting for the state lock,
  // the reverse of the order used elsewhere, and two threads could then wait for each other.
  Result<void> call_back() {
    {
      auto controller = TRY(controller_->lock());
      controller->show_position();
    }
    // The shared pointer keeps the service alive for the length of the call, even if the test lets
    // go of its own meanwhile.
    if (const std::shared_ptr<Service> output = service.lock()) {
      // Takes the state lock and then the controller's, as any command thread may.
      TRY(output->sample_device_route());
    }
    return {};
  }

  const SharedController controller_;
};

// A title link whose sockets cannot be opened, so a selection answers with its warning.
class NoSockets final : public morvel_base::udp::DatagramSender {
 public:
  // This text comes back as the first half of the warning in ANewWarningFollowsTheControllersOwn.
  Result<std::unique_ptr<morvel_base::udp::DatagramSocket>> open() override {
    return morvel_base::Error("Too many open files (os error 24)");
  }
};

class SelectionHandoff : public testing::SharedLibraryTest {
 protected:
  void SetUp() override {
    SharedLibraryTest::SetUp();
    {
      auto controller = shared_->lock();
      ASSERT_TRUE(controller.has_value());
      const std::string key = std::string(morvel_show_core::kSongPrefix) + std::string(kBeta);
      const Result<bj::value> added =
          (*controller)
              ->api("song/edit",
                    morvel_show_core::testing_support::with(
                        {{"song", morvel_show_core::testing_support::song(kBeta, "Beta").to_json()},
                         {"heads", heads_of(**controller, key)}}));
      ASSERT_TRUE(added.has_value()) << added.error();
    }
    band_ = std::make_shared<CallingBand>(shared_);
  }

  // The song "alpha" plays the preset that sends "/scene" 3 to the device "Licht", which
  // goes out over the route "osc:Licht" to `listener`; "Beta" has no preset.
  void cue_on_selection(const UdpListener& listener, bool selection_action = true) {
    // An ASSERT that fails in here only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    morvel_show_core::midi::Preset preset;
    preset.id = std::string(kPresetId);
    preset.name = "Scene";
    morvel_show_core::trigger::Osc message;
    // The device name links the message to its route: "Licht" here belongs to the key "osc:Licht"
    // below.
    message.device = "Licht";
    message.address = "/scene";
    // A 32-bit integer goes out as the type tag "i" and four bytes, highest first, which gives the
    // closing 0, 0, 0, 3 of kSceneThree.
    message.value = morvel_show_core::trigger::OscValue{std::int32_t{3}};
    preset.trigger.osc = {message};
    // Held until the helper returns, so the caller must not hold the controller's lock.
    auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    Controller& show = **controller;
    const std::string preset_key =
        std::string(morvel_show_core::midi::kPresetKeyPrefix) + preset.id;
    ASSERT_TRUE(show.api("preset/save",
                         morvel_show_core::testing_support::with(
                             {{"preset", preset.to_json()}, {"heads", heads_of(show, preset_key)}}))
                    .has_value());
    morvel_show_core::Song alpha = morvel_show_core::testing_support::song(kAlpha, "alpha");
    // Completes the chain from song to packet: the song names the preset by id, and the preset
    // holds the message.
    alpha.presets = {preset.id};
    const std::string song_key = std::string(morvel_show_core::kSongPrefix) + alpha.id;
    const Result<bj::value> edited = show.api(
        "song/edit", morvel_show_core::testing_support::with(
                         {{"song", alpha.to_json()}, {"heads", heads_of(show, song_key)}}));
    ASSERT_TRUE(edited.has_value()) << edited.error();
    const Result<bj::value> settings =
        show.api("midi/settings", bj::object{{"selection_action", selection_action}});
    ASSERT_TRUE(settings.has_value()) << settings.error();

    Route route;
    route.key = "osc:Licht";
    route.name = "Licht";
    route.transport = "osc";
    route.host = boost::asio::ip::address_v4::loopback();
    // The listener's own port on the loopback address brings the packets back to this test.
    route.port = listener.port();
    const std::vector<Route> routes{route};
    // The service is given this same file when it is created, so call this helper before
    // created().
    ASSERT_TRUE(save_routes(output_file_, routes).has_value());
  }

  // Each edit sends along the heads the store has at that moment. They are read under the lock
  // that also covers the edit, so no other change can come in between. A key without heads gives
  // an empty list.
  static bj::value heads_of(const Controller& show, const std::string& key) {
    bj::array list;
    for (const std::string& head : show.data().store.heads(key)) {
      list.emplace_back(head);
    }
    return list;
  }

  std::shared_ptr<Service> created() {
    Result<std::shared_ptr<Service>> service =
        Service::create(output_file_, shared_, band_, gateway_);
    EXPECT_TRUE(service.has_value()) << service.error();
    if (!service.has_value()) {
      return nullptr;
    }
    // Set only once the service exists. Until then the band's answers take the controller's lock
    // but call nobody back.
    band_->service = *service;
    return *service;
  }

  Result<bj::value> select(Service& service, std::string_view id) {
    return service.select_local("song/select", bj::object{{"id", id}});
  }

  // Returns a copy, so the state lock is free again before the test checks anything. Each call is
  // a new snapshot, and later changes by the worker don't show in an earlier one.
  journal::Journal journal_of(Service& service) {
    const auto state = ServiceTestAccess::state(service)->lock();
    EXPECT_TRUE(state.has_value());
    return state.has_value() ? (*state)->journal : journal::Journal();
  }
  // A lock that fails also gives nullopt, just like no selection at all. A test that needs a real
  // event must check for one first.
  std::optional<std::string> last_event() {
    const auto controller = shared_->lock();
    return controller.has_value() ? (*controller)->last_selection_event() : std::nullopt;
  }
  std::optional<std::string> current() {
    const auto controller = shared_->lock();
    return controller.has_value() ? (*controller)->data().current : std::nullopt;
  }
  // Waits until the newest job has ended (the worker runs it), at most 5 s.
  journal::Job newest_finished(Service& service) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const journal::Journal journal = journal_of(service);
      // An empty journal counts as not ended, so this may be called before the job is there. After
      // 500 tries, 10 ms apart, the test is marked as failed and gets a default job.
      if (!journal.jobs().empty() && !journal::is_open(journal.jobs().back().phase)) {
        return journal.jobs().back();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }

  const std::filesystem::path output_file_ = folder_ / "output.json";
  // The service is never told this path. It gets only output.json, and the tests expect the
  // journal beside it.
  const std::filesystem::path journal_file_ = folder_ / "output-journal.json";
  std::shared_ptr<CallingBand> band_;
  // While its switch is on, the worker holds jobs back. Tests use that to pile up selections
  // before anything is sent.
  const std::shared_ptr<testing::SwitchedGateway> gateway_ =
      std::make_shared<testing::SwitchedGateway>();
};

TEST_F(SelectionHandoff, OnlySongSelectAndStepReachTheController) {
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  // A trailing space, an empty name and a capital letter are refused too, so the match is exact.
  // The body has the same shape as in a valid selection, which leaves the action name as the
  // reason.
  for (const std::string_view action :
       {"song/delete", "song/edit", "song/select ", "", "Song/step"}) {
    const Result<bj::value> answer = service->select_local(action, bj::object{{"id", kAlpha}});
    ASSERT_FALSE(answer.has_value()) << action;
    EXPECT_EQ(answer.error(), "Ongeldige lokale nummeractie") << action;
  }
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(last_event(), std::nullopt);
}

TEST_F(SelectionHandoff, AFollowerCannotChooseItsOwnSong) {
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  // The band is asked at each selection, so setting the flag after the service was created is
  // early enough.
  band_->following.store(true);
  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kFollowing);
  EXPECT_EQ(current(), std::nullopt);
}

TEST_F(SelectionHandoff, TheControllersRefusalIsTheAnswerAndMakesNoCue) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  // With output armed and a cue ready, an empty journal at the end comes from the refusal and not
  // from output being off.
  ServiceTestAccess::arm(*service).armed.store(true);
  struct Case {
    std::string_view action;
    bj::value body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"song/select", bj::object{{"id", "7d3e5f10-2a4b-4c6d-8e9f-0000000000ff"}},
       "Nummer ontbreekt of heeft een conflict"},
      {"song/step", bj::object{{"direction", "sideways"}}, "Ongeldige nummerstap"},
  };
  for (const Case& c : cases) {
    const Result<bj::value> answer = service->select_local(c.action, c.body);
    ASSERT_FALSE(answer.has_value()) << c.action;
    EXPECT_EQ(answer.error(), c.sentence) << c.action;
  }
  EXPECT_TRUE(journal_of(*service).jobs().empty());
  // Checks more than the empty job list: a song without packets also adds no job, yet its event is
  // written to this file.
  EXPECT_FALSE(std::filesystem::exists(journal_file_));
}

TEST_F(SelectionHandoff, WithoutTheSelectionSettingTheJournalIsNotWritten) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener, /*selection_action=*/false));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);
  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("warning").is_null());
  EXPECT_EQ(answer->at("state").at("current"), json_text(kAlpha));
  EXPECT_FALSE(std::filesystem::exists(journal_file_));
}

TEST_F(SelectionHandoff, WhileOutputIsOffTheSelectionWarnsAndIsNotReplayedByArming) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("warning"), json_text(kPaused));
  EXPECT_EQ(current(), std::string(kAlpha));

  // Arming comes after the selection, so a cue that had been kept for later would go out now.
  ServiceTestAccess::arm(*service).armed.store(true);
  EXPECT_EQ(listener.receive(300), std::nullopt);
  EXPECT_TRUE(journal_of(*service).jobs().empty());
  // The controller did make a selection, but with output off the journal doesn't record its event
  // as handled.
  EXPECT_EQ(journal_of(*service).last_selection_event(), std::nullopt);
}

TEST_F(SelectionHandoff, ANewWarningFollowsTheControllersOwn) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  {
    // The scope gives the lock back before the selection, which needs the controller again.
    auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    (*controller)->install_title_sender(std::make_unique<NoSockets>());
    ASSERT_TRUE((*controller)->api("link/set", bj::object{{"enabled", true}}).has_value());
  }
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("warning"),
            json_text("Too many open files (os error 24) \u00b7 " + std::string(kPaused)));
}

TEST_F(SelectionHandoff, ARestrictedDeviceSelectsWithoutCueOrWarning) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);
  // Output is armed, so only this restriction can explain the missing cue. Unlike output being
  // off, it gives no warning.
  band_->restricted.store(true);
  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("warning").is_null());
  EXPECT_EQ(current(), std::string(kAlpha));
  EXPECT_FALSE(std::filesystem::exists(journal_file_));
}

TEST_F(SelectionHandoff, AnArmedSelectionSendsItsCueOnce) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ArmState& arm = ServiceTestAccess::arm(*service);
  arm.armed.store(true);
  // Both counters are read before the selection because the checks below look at the difference,
  // not at fixed numbers.
  const std::uint64_t generation = arm.generation.load();
  const std::uint64_t rings = arm.queued.rings();

  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("warning").is_null());
  // The worker is called at once rather than left to find the cue at its next tick.
  EXPECT_EQ(arm.queued.rings(), rings + 1);
  EXPECT_EQ(listener.receive(5000), std::optional<Bytes>(kSceneThree));

  const journal::Job job = newest_finished(*service);
  EXPECT_EQ(job.phase, journal::kSent);
  EXPECT_EQ(job.song_id, kAlpha);
  EXPECT_EQ(job.title, "alpha");
  // One selection raises the generation by one and its job carries the new number: from 4, the job
  // would have 5.
  EXPECT_EQ(job.generation, generation + 1);
  EXPECT_EQ(job.automatic_event, last_event());
  EXPECT_EQ(job.attempted, 1u);
  EXPECT_EQ(job.sent, 1u);
  EXPECT_EQ(journal_of(*service).last_selection_event(), last_event());
  EXPECT_TRUE(arm.armed.load());

  // The same selection handed over again makes no second cue.
  {
    // Read before the lock below is taken, because last_event takes the same lock itself.
    const std::optional<std::string> event = last_event();
    ASSERT_TRUE(event.has_value());
    auto controller = shared_->lock();
    ASSERT_TRUE(controller.has_value());
    const Result<bool> again = service->queue_selection(**controller, *event);
    ASSERT_TRUE(again.has_value()) << again.error();
    // A repeated event is answered with false and not with an error, so the caller can tell it
    // from a refusal.
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(journal_of(*service).jobs().size(), 1u);
  EXPECT_EQ(arm.queued.rings(), rings + 1);
  EXPECT_EQ(listener.receive(200), std::nullopt);
}

// The cue is queued and written ahead before the answer is built and its packets leave
// without waiting for the disk again: a crash the moment the first one left must find the
// selection handled and its job kept, so that a restart neither repeats nor loses the cue.
TEST_F(SelectionHandoff, ACrashAsTheCueLeavesFindsTheSelectionHandledAndItsJobKept) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);

  // Runs on its own thread so that the journal can be copied as soon as the packet arrives,
  // without waiting for the answer.
  std::future<Result<bj::value>> answer =
      std::async(std::launch::async, [&] { return select(*service, kAlpha); });
  ASSERT_EQ(listener.receive(5000), std::optional<Bytes>(kSceneThree));
  // The copy has the journal's name but its own folder, so the service can go on writing the
  // original.
  const std::filesystem::path left = folder_ / "after-crash" / "output-journal.json";
  std::filesystem::create_directories(left.parent_path());
  ASSERT_NO_FATAL_FAILURE(morvel_test_support::copy_snapshot(journal_file_, left));
  ASSERT_TRUE(answer.get().has_value());

  const Result<journal::Journal> restarted = journal::Journal::load(left);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  const std::optional<std::string> event = last_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(restarted->last_selection_event(), event);
  ASSERT_EQ(restarted->jobs().size(), 1u);
  const journal::Job& job = restarted->jobs().back();
  EXPECT_EQ(job.automatic_event, event);
  // Either phase is right, depending on whether the result of sending had reached the disk when
  // the copy was made. A job that was cancelled or still waiting would fail here.
  EXPECT_TRUE(job.phase == journal::kUncertain || job.phase == journal::kSent) << job.phase;
}

TEST_F(SelectionHandoff, QueueingRefusesAnEventThatIsNotTheNewestSelection) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);
  gateway_->on.store(true);  // The worker stands still.
  // queue_selection works on a controller its caller has locked. The lock lasts to the end of the
  // test, so nothing below may take it again.
  auto controller = shared_->lock();
  ASSERT_TRUE(controller.has_value());
  // Well formed, so it gets past the check that stops "not-a-uuid". No song was selected in this
  // test, so it can't be the newest event.
  const std::string not_newest = "7d3e5f10-2a4b-4c6d-8e9f-0000000000aa";
  struct Case {
    std::string event;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"not-a-uuid", "Selectiegebeurtenis ongeldig"},
      {not_newest, "Nummerkeuze is intussen veranderd; oude cue niet verstuurd"},
  };
  for (const Case& c : cases) {
    const Result<bool> queued = service->queue_selection(**controller, c.event);
    ASSERT_FALSE(queued.has_value()) << c.event;
    EXPECT_EQ(queued.error(), c.sentence);
  }
  EXPECT_FALSE(std::filesystem::exists(journal_file_));
}

TEST_F(SelectionHandoff, ASongWithoutPacketsEndsOpenJobsAndOnlyRecordsItsEvent) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  // Put into the journal by hand, so that the selection finds an open job to end.
  journal::Job prepared = testing::queued_job(testing::kJobId, current_stamp(), 1, {});
  prepared.phase = std::string(journal::kPrepared);
  {
    // The scope frees the state lock before the selection, which needs it to change the journal.
    const auto state = ServiceTestAccess::state(*service)->lock();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(persist(**state, [&](journal::Journal& copy) {
                  return copy.add_prepared(prepared);
                }).has_value());
  }
  ArmState& arm = ServiceTestAccess::arm(*service);
  arm.armed.store(true);
  const std::uint64_t rings = arm.queued.rings();

  const Result<bj::value> answer = select(*service, kBeta);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->at("warning").is_null());
  EXPECT_EQ(arm.queued.rings(), rings);  // Nothing to send: the worker is left alone.
  const journal::Journal journal = journal_of(*service);
  // Still one job: the old one was ended and "Beta" added none.
  ASSERT_EQ(journal.jobs().size(), 1u);
  EXPECT_EQ(journal.jobs()[0].phase, journal::kCancelled);
  EXPECT_EQ(journal.jobs()[0].error, kNewSong);
  EXPECT_EQ(journal.last_selection_event(), last_event());
  // Loaded from disk to show that the event was saved and not only kept in memory.
  const Result<journal::Journal> saved = journal::Journal::load(journal_file_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->last_selection_event(), last_event());
}

TEST_F(SelectionHandoff, ANewerSelectionEndsTheEarlierCueBeforeItIsSent) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);
  gateway_->on.store(true);  // The worker holds the first job back.
  ASSERT_TRUE(select(*service, kAlpha).has_value());
  ASSERT_TRUE(select(*service, kBeta).has_value());
  ASSERT_TRUE(select(*service, kAlpha).has_value());
  // Switched off only after the third selection. Any earlier, the first job could have been sent
  // before a newer choice ended it.
  gateway_->on.store(false);

  EXPECT_EQ(listener.receive(5000), std::optional<Bytes>(kSceneThree));
  const journal::Job last = newest_finished(*service);
  EXPECT_EQ(last.phase, journal::kSent);
  // Nothing more arrives, so of the two jobs for "alpha" only the last one reached the device.
  EXPECT_EQ(listener.receive(300), std::nullopt);
  const journal::Journal journal = journal_of(*service);
  // Three selections make two jobs. "Beta" has no packets and adds none, but choosing it already
  // ends the first job.
  ASSERT_EQ(journal.jobs().size(), 2u);
  EXPECT_EQ(journal.jobs()[0].phase, journal::kCancelled);
  EXPECT_EQ(journal.jobs()[0].error, kNewSong);
  EXPECT_EQ(journal.jobs()[0].sent, 0u);
}

TEST_F(SelectionHandoff, AJournalThatCannotBeSavedSwitchesOutputOff) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ArmState& arm = ServiceTestAccess::arm(*service);
  arm.armed.store(true);
  // The journal's temporary file can't be made while a folder that is not empty holds its name.
  std::filesystem::create_directories(folder_ / "output-journal.tmp" / "in-the-way");
  const std::uint64_t generation = arm.generation.load();

  const Result<bj::value> answer = select(*service, kAlpha);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string saved_not = "Verzendregistratie niet opgeslagen; niets versturen";
  EXPECT_EQ(answer->at("warning"), json_text(saved_not));
  // The choice of song stands. A failed save costs only the cue, so it is told as a warning and
  // not as an error.
  EXPECT_EQ(current(), std::string(kAlpha));
  EXPECT_FALSE(arm.armed.load());
  // Goes up by two where a normal selection adds one, as the failed save also switches output off:
  // from 4 it would become 6.
  EXPECT_EQ(arm.generation.load(), generation + 2);
  EXPECT_EQ(ServiceTestAccess::state(*service)->lock().value()->error, saved_not);

  // Until the problem is cleared, later selections make no cue either.
  arm.armed.store(true);
  // The stored error outlasts arming by hand, so the same warning comes back even though "Beta"
  // has nothing to send.
  const Result<bj::value> later = select(*service, kBeta);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->at("warning"), json_text(saved_not));
  EXPECT_TRUE(journal_of(*service).jobs().empty());
}

// The peer link stand-in takes the controller's lock and calls back into the service in every
// answer, also on the output worker while a job runs: a hand-off that asked it while holding
// the controller's lock, or that took the locks the other way round, would hang here.
TEST_F(SelectionHandoff, ASelectionWhileThePeerLinkCallsBackDoesNotDeadlock) {
  const UdpListener listener;
  ASSERT_NO_FATAL_FAILURE(cue_on_selection(listener));
  const std::shared_ptr<Service> service = created();
  ASSERT_NE(service, nullptr);
  ServiceTestAccess::arm(*service).armed.store(true);

  std::atomic<bool> done{false};
  // Keeps both locks busy from the other side: the route sample takes the state lock and then the
  // controller's, and cue_permission takes the controller's alone before the same sample.
  std::thread status_thread([&] {
    while (!done.load()) {
      (void)service->sample_device_route();
      (void)band_->cue_permission();
    }
  });
  // Run through a future so that the test can wait with a time limit, which a plain join doesn't
  // offer.
  std::future<int> selections = std::async(std::launch::async, [&] {
    int answered = 0;
    for (int i = 0; i < 21; ++i) {  // Ends on "alpha", whose cue is then sent.
      // Even rounds choose "alpha" and odd ones "Beta". Rounds 0 to 20 give 11 and 10 of them, and
      // each answer without an error adds one.
      answered += select(*service, i % 2 == 0 ? kAlpha : kBeta).has_value();
    }
    return answered;
  });
  // A generous bound: passing takes milliseconds; only a deadlock reaches it.
  if (selections.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the selections hang";
    // Leaves without running destructors. The future from std::async would otherwise wait in its
    // destructor for a thread that never ends.
    std::_Exit(1);  // The stuck threads can't be joined.
  }
  // Must come before the join, since the status thread loops until it sees this flag.
  done.store(true);
  status_thread.join();
  EXPECT_EQ(selections.get(), 21);
  // An earlier "alpha" may already have sent its cue, so this only asks that one arrived and
  // doesn't count them.
  EXPECT_EQ(listener.receive(5000), std::optional<Bytes>(kSceneThree));
}

}  // namespace
}  // namespace morvel_output
