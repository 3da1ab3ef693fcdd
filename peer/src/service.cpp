/*
 * Builds the link's shared record, starts and ends its worker, and guards how the settings change.
 * with_options() loads the files, fills the state, gives a first leadership if needed and starts
 * the thread last. save_config() raises the generation with each successful save, and gate()
 * refuses a step that began under an older one, which is how running sessions notice new settings.
 * Other threads reach the worker through raise_sync(), and stop() ends it by flag, wakeup and
 * closed sockets.
 */
#include "peer/src/service.h"

#include <cstdlib>
#include <utility>

#include "base/src/threads.h"
#include "peer/src/settings_file.h"
#include "peer/src/worker.h"

namespace morvel_peer {
namespace {

namespace fs = std::filesystem;
using morvel_base::Error;
using morvel_show_core::cue_ownership::Binding;
using morvel_show_core::leadership::Leadership;

constexpr std::string_view kChanged = "Netwerkkoppeling is gewijzigd";

bool headless() {
  const char* value = std::getenv("MORVEL_SHOW_HEADLESS");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// An unset variable gives no address and is no error; a set one that does not parse fails the
// start.
Result<std::optional<config::SocketAddress>> test_address(const char* name) {
  const std::optional<std::string> value = variable(name);
  if (!value.has_value()) {
    return std::optional<config::SocketAddress>();
  }
  const std::optional<config::SocketAddress> address = config::SocketAddress::parse(*value);
  if (!address.has_value()) {
    return Error("Testadres ongeldig");
  }
  return address;
}

// The device id of the library, under the controller's lock.
Result<std::string> own_id(Inner& inner) {
  auto controller = TRY(inner.controller->lock(kRestart));
  return std::string(controller->device_identity().as_object().at("id").as_string());
}

// The legacy upgrade of a lead device whose file has no leadership record yet.
Result<void> give_first_leadership(Inner& inner) {
  auto state = TRY(inner.state.lock(kRestart));
  const config::Config& current = state->config;
  // Damaged settings are passed over because the save would replace their file at start. A device
  // that is disabled, does not publish or already has a record needs no upgrade.
  if (state->settings_damaged || !current.enabled || !current.publish ||
      current.leadership.has_value()) {
    return {};
  }
  const std::string id = TRY(own_id(inner));
  config::Config upgraded = current;
  upgraded.leadership = TRY(Leadership::legacy(id));
  return save_config(inner, *state, std::move(upgraded));
}

// The journal beside `settings_path`. One that cannot be loaded never stops the service: it
// starts empty with its sentence, its file left in place until the journal's next save.
member_profiles::Store load_member_profiles(const fs::path& settings_path) {
  fs::path path = settings_path.parent_path() / member_profiles::kFileName;
  Result<member_profiles::Store> loaded = member_profiles::Store::load(path);
  if (loaded.has_value()) {
    return std::move(loaded).value();
  }
  return member_profiles::Store::unusable(std::move(path), loaded.error());
}

// The same for the band's sample-source choice.
morvel_network::sample_source::Store load_sample_source(const fs::path& settings_path) {
  fs::path path = settings_path.parent_path() / side_file::kSampleSourceFile;
  Result<morvel_network::sample_source::Store> loaded =
      morvel_network::sample_source::Store::load(path);
  if (loaded.has_value()) {
    return std::move(loaded).value();
  }
  return morvel_network::sample_source::Store::damaged(std::move(path), loaded.error());
}

}  // namespace

// Takes the controller's lock, so it must not be called by a thread that already holds it.
Result<std::string> device_id(Inner& inner) { return own_id(inner); }

bool recently_seen(Clock::time_point seen, Clock::time_point now) {
  // The cast drops fractions: 7.9 seconds counts as 7 and is still online, 8.0 is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - seen) < kOnline;
}

Inner::Inner(fs::path path_in, SharedController controller_in, Options options_in, State initial,
             bool cue_binding_missing_in)
    : path(std::move(path_in)),
      controller(std::move(controller_in)),
      options(std::move(options_in)),
      cue_binding_missing(cue_binding_missing_in),
      state(std::string(kRestart), std::move(initial)),
      change_hook(std::string(kRestart)),
      cue_release_hook(std::string(kRestart)),
      action_lock(std::string(kRestart)) {}

bool Inner::standalone() const {
  return options.gateway != nullptr && options.gateway->standalone();
}

void Inner::raise_sync() {
  // The flag is set before the ring, so a worker that wakes finds the request.
  sync_requested.store(true);
  wakeup.ring();
}

Result<StateLock> gate(Inner& inner, std::uint64_t generation) {
  // The lock itself is returned, so the generation and settings stay as tested while the caller
  // keeps it. Stop and suspend are atomics outside that lock and can still change.
  StateLock state = TRY(inner.state.lock(kRestart));
  if (inner.suspended.load() || inner.standalone() || !state->config.enabled ||
      state->generation != generation || inner.stop.load()) {
    return Error(kChanged);
  }
  return state;
}

// Works in the order check, library, file, memory. A failure before the file is replaced leaves
// the state untouched. Without a key the binding stays empty, and that empty binding is what the
// library is given.
Result<void> save_config(Inner& inner, State& state, config::Config settings) {
  std::optional<Binding> binding;
  if (settings.key.has_value()) {
    const std::optional<std::string> group = settings.group();
    {
      auto controller = TRY(inner.controller->lock(kRestart));
      const std::optional<Binding> stored = controller->cue_binding();
      // Refused before anything is written: saving would otherwise replace the library's binding
      // with that of another band.
      if (stored.has_value() && stored->group != *group) {
        return Error("Ontkoppel eerst bewust de bewaarde bandkoppeling");
      }
    }
    // Marks the settings as written with cue support, so with_options() no longer takes the file
    // for a legacy one at the next start.
    settings.cue_protocol = 1;
    // This call locks the controller itself, which is why the block above had to let that lock go
    // first.
    settings.cue_owner = TRY(effective_ownership(inner, settings));
    if (settings.cue_owner.has_value()) {
      binding = Binding{*group, *settings.cue_owner};
    }
  }
  // Comes before the binding is stored, so a failure here leaves both the library and the file as
  // they were.
  TRY(settings_file::prepare(inner.path));
  const std::string text = settings.to_text();
  std::optional<Binding> previous;
  {
    auto controller = TRY(inner.controller->lock(kRestart));
    // Kept for the way back if the file cannot be replaced.
    previous = controller->cue_binding();
    TRY(controller->save_cue_binding(binding));
  }
  const Result<void> replaced = settings_file::replace(inner.path, text, state.settings_damaged);
  if (!replaced.has_value()) {
    // The binding went first so that the library never lags behind the file; without the
    // new file it goes back to what it was.
    if (auto controller = inner.controller->lock(kRestart); controller.has_value()) {
      (void)(*controller)->save_cue_binding(previous);
    }
    return replaced;
  }
  // The file is in place from here on and no later step returns an error, so memory and file stay
  // in agreement.
  state.settings_damaged = false;
  // These comparisons need the old settings and must come before the move below. Another key means
  // another band, so the devices met so far are forgotten; a changed follow setting is flagged
  // only while the key stays the same.
  if (settings.key != state.config.key) {
    state.peers.clear();
  } else if (settings.follow != state.config.follow) {
    state.follow_pending = true;
  }
  state.config = std::move(settings);
  state.follow_candidate.reset();
  // A session begun under generation 4 fails its next gate() once this makes it 5.
  ++state.generation;
  state.error.clear();
  state.listening.reset();
  inner.raise_sync();
  return {};
}

Result<std::shared_ptr<Service>> Service::create(
    SharedController controller, fs::path path,
    std::shared_ptr<const morvel_output::Gateway> gateway) {
  Options options;
  options.gateway = std::move(gateway);
  // Outside headless mode the test variables are not read at all, so a stray one cannot redirect
  // the link.
  if (headless()) {
    const std::optional<config::SocketAddress> bind = TRY(test_address("MORVEL_PEER_TEST_BIND"));
    const std::optional<config::SocketAddress> beacon =
        TRY(test_address("MORVEL_PEER_TEST_BEACON"));
    if (bind.has_value()) {
      options.listen = *bind;
      // A test bind address moves the beacons to loopback as well and keeps their default ports.
      options.discovery_bind = {{127, 0, 0, 1}, options.discovery_bind.port};
      options.broadcast = {{127, 0, 0, 1}, options.broadcast.port};
    }
    if (beacon.has_value()) {
      options.discovery_bind = *beacon;
      options.broadcast = {{127, 0, 0, 1}, beacon->port};
    }
    if (variable("MORVEL_PEER_TEST_DISCOVERY") == std::optional<std::string>("0")) {
      options.discovery = false;
    }
  }
  return with_options(std::move(controller), std::move(path), std::move(options));
}

Result<std::shared_ptr<Service>> Service::with_options(SharedController controller, fs::path path,
                                                       Options options) {
  // Damage is reported inside the result instead of as a failure, so the start goes on and the
  // state carries the error text.
  settings_file::Loaded loaded = settings_file::load(path);
  bool cue_binding_missing = false;
  // Looks for an undamaged file with a band key but neither cue protocol nor owner. For such a
  // file the library is asked whether it holds a binding; in other cases the flag stays false.
  if (loaded.exists && !loaded.damaged && loaded.config.key.has_value() &&
      loaded.config.cue_protocol == 0 && !loaded.config.cue_owner.has_value()) {
    auto locked = TRY(controller->lock(kRestart));
    cue_binding_missing = !locked->cue_binding().has_value();
  }
  State initial;
  initial.config = std::move(loaded.config);
  initial.settings_damaged = loaded.damaged;
  initial.error = std::move(loaded.error);
  // Both stores are found from the path and must be loaded before it is moved into the shared
  // record.
  initial.sample_source = load_sample_source(path);
  initial.member_profiles = load_member_profiles(path);
  auto inner = std::make_shared<Inner>(std::move(path), std::move(controller), std::move(options),
                                       std::move(initial), cue_binding_missing);
  // Runs before the worker exists, so no session can start under settings that this save is about
  // to change. A failure here fails the whole start.
  TRY(give_first_leadership(*inner));
  std::shared_ptr<Service> service(new Service(inner));
  // The thread shares Inner and not the Service, so the last outside owner can still destroy the
  // Service, whose destructor stops the worker. The stop token is unused; the end is signalled
  // through Inner.
  Result<std::jthread> worker = morvel_base::threads::try_start_thread(
      "morvel-peer", [inner](std::stop_token) { worker::run(inner); });
  if (!worker.has_value()) {
    return Error("Netwerkkoppeling kon niet starten");
  }
  service->worker_ = std::move(worker).value();
  return service;
}

Service::~Service() { stop(); }

void Service::stop() {
  // The exchange lets one caller do the shutdown; a second returns at once, possibly before the
  // worker has ended.
  if (inner_->stop.exchange(true)) {
    return;  // Stopped before, or stopping on another thread.
  }
  // The flag is already set when the worker wakes and the connections close, so gate() turns down
  // any further session step. Waiting for the thread comes last, once it has been woken.
  inner_->wakeup.ring();
  inner_->session_sockets.shut_all();
  morvel_base::threads::end_thread(worker_);
}

void defer_change(Inner& inner) {
  inner.raise_sync();
  inner.change_pending.store(true);
}

void Service::request_sync() { inner_->raise_sync(); }

void Service::suspend(bool suspended) {
  // Set before the lock is tried, so the suspension holds even if the state cannot be locked; that
  // failure is passed over because there is no result to report it in.
  inner_->suspended.store(suspended);
  if (auto state = inner_->state.lock(); state.has_value()) {
    // Raised on suspending and on resuming alike, so a session from before the pause cannot
    // continue after it.
    ++(*state)->generation;
    (*state)->listening.reset();
    (*state)->peers.clear();
  }
  if (!suspended) {
    inner_->raise_sync();
  }
}

Result<void> Service::on_change(std::function<void()> callback) {
  // The hook has its own lock, to be taken with the state free. A later call replaces the callback
  // set before.
  auto hook = TRY(inner_->change_hook.lock(kRestart));
  *hook = std::move(callback);
  return {};
}

}  // namespace morvel_peer
