/*
 * Keeps one background thread that runs sync rounds, and the service calls that feed it. Callers
 * change the shared state under its lock, mark a round as due and raise the wake counter; the
 * thread copies the link settings, releases the lock and runs the round. The generation number
 * ties this together: a change of the link raises it, so work started under an older number is
 * refused by gate and its result is dropped. The state lock is never held during a round started
 * here, which keeps status calls answering while the network is slow.
 */
#include "cloud/src/service.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/threads.h"
#include "cloud/src/round.h"
#include "network/src/gateway.h"

namespace morvel_cloud {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// A body of exactly one key `key` whose value passes `is`, or an array of just that value.
template <typename Is>
const bj::value* single(const bj::value& body, std::string_view key, Is is) {
  // Both {"code": "x"} and ["x"] yield the value "x"; a second key, a second element or a value of
  // the wrong type yields null. The pointer points into `body`, so it must not outlive it.
  const bj::value* value = nullptr;
  if (const bj::object* object = body.if_object(); object != nullptr && object->size() == 1) {
    value = object->if_contains(key);
  } else if (const bj::array* array = body.if_array(); array != nullptr && array->size() == 1) {
    value = &array->front();
  }
  return value != nullptr && is(*value) ? value : nullptr;
}

// A clock set before 1970 gives none, because a negative count would wrap to a huge unsigned
// number. Fractions are cut off: 1.9 s becomes 1.
std::optional<std::uint64_t> wall_seconds() {
  const auto since = morvel_base::clock::wall_now().time_since_epoch();
  if (since.count() < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The body of "morvel-cloud": waits for a due round and runs it, until the service goes.
void run(const std::shared_ptr<Inner>& inner) {
  // A poisoned state lock ends the thread for good, here and at each later relock.
  Result<StateLock> locked = inner->state.lock(kRestart);
  if (!locked.has_value()) {
    return;
  }
  while (true) {
    // Both loops start each pass with the state lock held. The inner one gives it up only to wait
    // and leaves by `break` with the lock still held, so the copies below match the checks that
    // allowed the round.
    State* state = &**locked;
    while (true) {
      // Noted before the checks: a wake-up after them raises the count past it.
      const std::uint64_t seen = inner->wake.count();
      if (inner->stopped.load()) {
        return;
      }
      // A due round that is held back here keeps `pending` set, so it runs once the conditions
      // allow it.
      if (!inner->suspended.load() && !morvel_network::gateway::standalone() &&
          state->config.enabled && state->pending) {
        break;
      }
      { StateLock released = std::move(*locked); }
      const bool timed_out = inner->wake.wait_for(seen, kWakeInterval);
      locked = inner->state.lock(kRestart);
      if (!locked.has_value()) {
        return;
      }
      // The earlier pointer belonged to the lock released before the wait, so it is taken anew.
      state = &**locked;
      // Only an expired wait marks a round as periodic; a wake-up relies on the caller having set
      // `pending` itself.
      if (timed_out && state->config.enabled && !morvel_network::gateway::no_periodic_bridge()) {
        state->pending = true;
        state->periodic = true;
      }
    }
    const Config config = state->config;
    const std::uint64_t generation = state->generation;
    inner->periodic_round.store(state->periodic);
    // Cleared before the round, not after it: a request that arrives while the round runs sets it
    // again and so gets a round of its own.
    state->pending = false;
    state->periodic = false;
    state->running = true;
    { StateLock released = std::move(*locked); }

    const Result<void> result = round(*inner, config, generation);

    locked = inner->state.lock(kRestart);
    if (!locked.has_value()) {
      return;
    }
    state = &**locked;
    state->running = false;
    // If the link changed from generation 4 to 5 during the round, its outcome says nothing about
    // the new link and is dropped. A failed round leaves `last_success` as it was, so the status
    // can show an error beside the last good time.
    if (state->generation == generation) {
      if (result.has_value()) {
        state->error.clear();
        state->last_success = wall_seconds();
      } else {
        state->error = result.error();
      }
    }
  }
}

}  // namespace

void Wake::notify() {
  {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  // Notified after the mutex is released, so the woken thread need not wait for it.
  changed_.notify_one();
}

std::uint64_t Wake::count() const {
  const std::lock_guard lock(mutex_);
  return count_;
}

bool Wake::wait_for(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping: with `seen` 7 and a count already at 8 this returns
  // false at once. A spurious wake-up finds the count unchanged and goes on waiting.
  return !changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
}

Inner::Inner(std::filesystem::path path_in, std::shared_ptr<const Client> client_in,
             std::shared_ptr<const Client> direct_client_in, SharedController controller_in,
             State initial)
    : path(std::move(path_in)),
      client(std::move(client_in)),
      direct_client(std::move(direct_client_in)),
      controller(std::move(controller_in)),
      state(std::string(kRestart), std::move(initial)),
      on_change(std::string(kRestart)),
      on_pairing(std::string(kRestart)) {}

const Client& Inner::round_client() const {
  return periodic_round.load() ? *direct_client : *client;
}

// Holding the returned lock keeps the link from changing while the caller stores its results. The
// generation also catches a suspend followed by a resume: 3 becomes 5, so a round begun at 3 stays
// refused although the flags look normal again.
Result<StateLock> gate(Inner& inner, std::uint64_t generation) {
  StateLock locked = TRY(inner.state.lock(kRestart));
  if (inner.stopped.load() || inner.suspended.load() || !locked->config.enabled ||
      locked->generation != generation) {
    return Error(kLinkChanged);
  }
  return locked;
}

Result<void> notify_change(Inner& inner) {
  // The hook is copied out and run after the slot's lock is released, so it may install another
  // hook without blocking on itself.
  ChangeHook hook;
  {
    auto slot = TRY(inner.on_change.lock(kRestart));
    hook = *slot;
  }
  if (hook) {
    hook();
  }
  return {};
}

Result<std::shared_ptr<Service>> Service::create(SharedController controller,
                                                 std::filesystem::path path,
                                                 const Transport& transport) {
  config::Loaded loaded = config::load(path);
  State initial;
  initial.config = std::move(loaded.config);
  // A load error does not stop the start; it becomes the first error the status shows.
  initial.error = std::move(loaded.error);
  initial.damaged = loaded.damaged;
  std::shared_ptr<const Client> client = TRY(online_client(false, transport));
  std::shared_ptr<const Client> direct_client = TRY(online_client(true, transport));
  auto inner = std::make_shared<Inner>(std::move(path), std::move(client), std::move(direct_client),
                                       std::move(controller), std::move(initial));
  std::shared_ptr<Service> service(new Service(inner));
  // The thread holds the shared record, not the service, so it doesn't keep the service alive and
  // the destructor can still run and stop it.
  Result<std::jthread> thread =
      morvel_base::threads::try_start_thread("morvel-cloud", [inner] { run(inner); });
  if (!thread.has_value()) {
    return Error("Online verbinding kon niet starten");
  }
  service->thread_ = std::move(thread).value();
  return service;
}

Service::~Service() { stop(); }

void Service::stop() {
  // Only the first caller gets past the exchange; a second one returns at once, even if the thread
  // is still ending.
  if (inner_->stopped.exchange(true)) {
    return;  // Stopped before, or stopping on another thread.
  }
  inner_->wake.notify();
  morvel_base::threads::end_thread(thread_);
}

Result<boost::json::value> Service::status() const {
  const StateLock locked = TRY(inner_->state.lock(kRestart));
  std::string digest;
  {
    // Taken while the state lock is held, in the fixed lock order, and released before the gateway
    // is asked.
    const auto controller = TRY(inner_->controller->lock(kRestart));
    digest = controller->revision_digest();
  }
  const State& state = *locked;
  bj::value gateway = nullptr;
  if (const std::shared_ptr<morvel_network::gateway::Gateway> running =
          morvel_network::gateway::active()) {
    gateway = running->status();
  }
  bj::object status;  // Keys in sorted order.
  status["bridge_mode"] = morvel_network::gateway::no_periodic_bridge();
  // A due round counts as busy only while the link is enabled; `pending` starts as true and would
  // otherwise show a disabled link as busy.
  status["busy"] = state.running || (state.pending && state.config.enabled);
  status["configured"] = state.config.configured();
  status["digest"] = std::move(digest);
  status["enabled"] = state.config.enabled;
  status["error"] = state.error;
  status["gateway"] = std::move(gateway);
  status["generation"] = state.generation;
  status["last_success"] =
      state.last_success.has_value() ? bj::value(*state.last_success) : bj::value(nullptr);
  status["name"] = state.name;
  status["warning"] = state.warning;
  return bj::value(std::move(status));
}

Result<boost::json::value> Service::api(std::string_view action, const boost::json::value& body) {
  // Answered before the lock below is taken, since status() takes that lock itself.
  if (action == "cloud/status") {
    return status();
  }
  StateLock locked = TRY(inner_->state.lock(kRestart));
  if (action == "cloud/refresh") {
    if (!locked->config.enabled) {
      return Error("Zet eerst de online bibliotheek aan");
    }
    locked->pending = true;
    locked->periodic = false;
    locked->unusable.clear();
    inner_->wake.notify();
    { StateLock released = std::move(locked); }
    return status();
  }
  if (action == "cloud/connect") {
    if (locked->config.configured()) {
      return Error("Ontkoppel eerst om een andere apparaatcode te gebruiken");
    }
    const bj::value* code = single(body, "code", [](const bj::value& v) { return v.is_string(); });
    if (code == nullptr) {
      return Error("Controleer de apparaatcode");
    }
    Config config = TRY(Config::from_code(code->get_string()));
    return change_link(std::move(locked), std::move(config));
  }
  if (action == "cloud/settings") {
    const bj::value* enabled =
        single(body, "enabled", [](const bj::value& v) { return v.is_bool(); });
    if (enabled == nullptr) {
      return Error("Controleer de online instelling");
    }
    // Edited as a copy, so a setting that fails validation leaves the current link untouched.
    Config config = locked->config;
    config.enabled = enabled->get_bool();
    TRY(Config::validate(config));
    return change_link(std::move(locked), std::move(config));
  }
  if (action == "cloud/forget") {
    return change_link(std::move(locked), Config{});
  }
  return Error("Onbekende online actie");
}

Result<boost::json::value> Service::change_link(StateLock locked, Config config) {
  // Saved before anything in memory changes: when writing fails, the old link stays in force and
  // the running round remains valid.
  TRY(config::save(inner_->path, config, locked->damaged));
  State& state = *locked;
  state.config = std::move(config);
  state.damaged = false;
  ++state.generation;
  state.pending = true;
  state.periodic = false;
  // These records and messages describe the former link, so they go with it, also when only
  // `enabled` was switched.
  state.last_imported.clear();
  state.unusable.clear();
  state.error.clear();
  state.warning.clear();
  state.name.clear();
  state.last_success.reset();
  inner_->wake.notify();
  { StateLock released = std::move(locked); }
  return status();
}

// Does nothing when the link is off or the lock is poisoned; the caller is not told.
void Service::request_sync() {
  Result<StateLock> locked = inner_->state.lock(kRestart);
  if (!locked.has_value() || !(*locked)->config.enabled) {
    return;
  }
  (*locked)->pending = true;
  (*locked)->periodic = false;
  inner_->wake.notify();
}

void Service::suspend(bool suspended) {
  // Set before the lock is taken, so gate refuses further steps even while this call still waits
  // for the lock.
  inner_->suspended.store(suspended);
  {
    Result<StateLock> locked = inner_->state.lock(kRestart);
    if (locked.has_value()) {
      ++(*locked)->generation;
      if (!suspended) {
        (*locked)->pending = true;
        (*locked)->periodic = false;
      }
    }
  }
  inner_->wake.notify();
}

Result<void> Service::on_change(ChangeHook hook) {
  auto slot = TRY(inner_->on_change.lock(kRestart));
  *slot = std::move(hook);
  return {};
}

// The slot's lock ends with the inner block, because request_sync takes the state lock and the two
// must not be held together.
Result<void> Service::on_pairing(PairingHook hook) {
  {
    auto slot = TRY(inner_->on_pairing.lock(kRestart));
    *slot = std::move(hook);
  }
  request_sync();
  return {};
}

Result<bool> Service::refresh_agenda() {
  Config config;
  std::uint64_t generation = 0;
  {
    // Settings and generation are copied together under one lock, so they belong to the same link
    // when the request runs without it.
    const StateLock locked = TRY(inner_->state.lock(kRestart));
    config = locked->config;
    generation = locked->generation;
  }
  if (!config.enabled || !config.configured()) {
    return false;
  }
  return morvel_cloud::refresh_agenda(*inner_, config, generation, true);
}

std::optional<std::string> Service::bridge_token() const {
  const Result<StateLock> locked = inner_->state.lock(kRestart);
  if (!locked.has_value()) {
    return std::nullopt;
  }
  const Config& config = (*locked)->config;
  // A token bound to another origin is withheld, so it is not sent to a service it was not issued
  // for.
  if (!config.enabled || !config.token.has_value() || config.origin != kServiceOrigin) {
    return std::nullopt;
  }
  return config.token;
}

}  // namespace morvel_cloud
