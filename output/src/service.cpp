#include "output/src/service.h"

#include <utility>

#include <boost/json/value.hpp>

#include "base/src/threads.h"
#include "output/src/route.h"
#include "output/src/worker_threads.h"

namespace morvel_output {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

namespace {

std::filesystem::path beside(const std::filesystem::path& file, std::string_view name) {
  std::filesystem::path other = file;
  other.replace_filename(name);
  return other;
}

// The state at creation: the routes and the journal as far as they load, and the problem
// that keeps output blocked when either does not. The local song status is the caller's.
Inner initial_state(const std::filesystem::path& output_file, SharedController controller,
                    std::shared_ptr<BandLink> peer) {
  Inner state;
  state.controller = std::move(controller);
  state.peer = std::move(peer);
  state.path = output_file;
  Result<std::vector<Route>> routes = load_routes(output_file);
  if (routes.has_value()) {
    state.routes = std::move(*routes);
  } else {
    state.error = routes.error();
  }
  Result<journal::Journal> journal = journal::Journal::load(state.journal_path());
  if (journal.has_value()) {
    state.journal = std::move(*journal);
  } else {
    state.error = journal.error();  // The journal's problem is the one to show.
  }
  state.native_connection = native_connection_off();
  state.start_problem = !state.error.empty();
  return state;
}

}  // namespace

Service::Service(SharedState state, std::shared_ptr<ArmState> arm,
                 std::shared_ptr<local_audio::Runtime> audio,
                 std::function<Result<void>()> wake_recorder)
    : state_(std::move(state)),
      arm_(std::move(arm)),
      audio_(std::move(audio)),
      wake_recorder_(std::move(wake_recorder)) {}

Result<std::shared_ptr<Service>> Service::create(const std::filesystem::path& output_file,
                                                 SharedController controller,
                                                 std::shared_ptr<BandLink> peer,
                                                 std::shared_ptr<Gateway> gateway,
                                                 Siblings siblings) {
  auto audio = std::make_shared<local_audio::Runtime>(beside(output_file, "samples"));
  const std::shared_ptr<LocalSongStatus> local_song =
      std::make_shared<LocalSongStatus>(std::string(kRestartApp), local_song_starting());
  Inner inner = initial_state(output_file, controller, peer);
  inner.local_song = local_song;
  auto state =
      std::make_shared<morvel_base::Guarded<Inner>>(std::string(kRestartApp), std::move(inner));
  auto arm = std::make_shared<ArmState>();
  std::shared_ptr<Service> service(
      new Service(state, arm, std::move(audio), std::move(siblings.wake_recorder)));

  std::weak_ptr<morvel_base::Guarded<morvel_show_core::Controller>> weak_controller = controller;
  std::weak_ptr<BandLink> weak_peer = peer;
  // A thread that cannot start fails the creation; the service going with it stops and
  // joins whichever thread did start.
  Result<std::jthread> title = morvel_base::threads::try_start_thread(
      "morvel-local-title",
      [arm, weak_controller, weak_peer, gateway, local_song,
       links = std::move(siblings.title_links)](std::stop_token stop) mutable {
        local_title(stop, arm, weak_controller, weak_peer, gateway, local_song, std::move(links));
      });
  if (!title.has_value()) {
    return Error("Lokale titelkoppeling kon niet starten");
  }
  service->title_thread_ = std::move(title).value();
  std::weak_ptr<morvel_base::Guarded<Inner>> weak_state = state;
  Result<std::jthread> output = morvel_base::threads::try_start_thread(
      "morvel-output", [arm, weak_state, gateway](std::stop_token stop) {
        output_worker(stop, arm, weak_state, gateway);
      });
  if (!output.has_value()) {
    return Error("Uitvoerworker kon niet starten");
  }
  service->output_thread_ = std::move(output).value();

  TRY(peer->on_cue_release([weak_state, arm]() -> Result<void> {
    const std::shared_ptr<morvel_base::Guarded<Inner>> alive = weak_state.lock();
    if (alive == nullptr) {
      return {};  // The service is gone, and output with it.
    }
    return disarm_parts(*alive, *arm);
  }));
  return service;
}

Service::~Service() { stop(); }

void Service::stop() {
  if (arm_->stop.exchange(true)) {
    return;  // Stopped before, or stopping on another thread.
  }
  audio_->raise_download_generation();
  (void)audio_->stop();
  arm_->switch_off();
  {
    const auto state = state_->lock();
    if (state.has_value() && (*state)->native_sender != nullptr) {
      (*state)->native_sender->disconnect();
    }
  }
  // The last owner may let go on one of the service's own threads (a band link calling
  // back from the output worker); the bodies hold their own shares of what they use.
  morvel_base::threads::end_thread(output_thread_);
  morvel_base::threads::end_thread(title_thread_);
}

Result<void> Service::disarm() { return disarm_parts(*state_, *arm_); }

Result<void> Service::suspend(bool suspended) {
  if (!suspended) {
    arm_->sleep.exchange(false);
    return {};
  }
  arm_->sleep.exchange(true);
  audio_->raise_download_generation();
  (void)audio_->stop();  // Playback that cannot be stopped here stops with the pause anyway.
  return disarm_parts(*state_, *arm_);
}

void Service::set_sample_fetch(std::shared_ptr<local_audio::Fetch> fetch) {
  audio_->set_fetch(std::move(fetch));
}

Result<void> Service::wake_recorder() const {
  if (!wake_recorder_) {
    return {};
  }
  return wake_recorder_();
}

Result<bool> Service::sample_device_route() const {
  SharedController controller;
  {
    const auto state = TRY(state_->lock(kServiceBusy));
    controller = state->controller;
  }
  const auto locked = TRY(controller->lock(kServiceBusy));
  const bj::value sample = locked->sample_state();
  const bj::value* route = sample.is_object() ? sample.get_object().if_contains("route") : nullptr;
  return route != nullptr && route->is_string() && route->get_string() == "device";
}

}  // namespace morvel_output
