// The relay through which paired browser links talk to the assistant with this device's
// bearer: its records (web_store.h) behind one mutex, the pause flag, the availability test,
// the cached status check, the sweeps that follow the bridge's links and grants, the deletion
// passes at the service, and the maintenance thread. Owns the maintenance thread, "morvel-duvo-gc",
// which holds only a weak handle, ends at its first tick after the relay is gone and is joined
// by the relay.
//
//   auto relay = TRY(Relay::create(data_dir, "setlist", [app] { return target_of(app); }));
//   relay->suspend(true);                        // The bridge sleeps.
//   relay->retain(issuer, honoured_grant_ids);   // The bridge's links.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/crew.h"
#include "base/src/guarded.h"
#include "base/src/result.h"
#include "duvo/src/web_request.h"
#include "duvo/src/web_store.h"

namespace morvel_duvo::web {

// Where the relay's requests go: the service origin, the bearer for it, and the device name
// that the bridge shows to browsers.
struct Target {
  std::string origin;
  std::string bearer;
  std::string device;
};
// Yields the target, or the sentence why there is none. Called without the relay's lock, from
// any of the relay's threads.
using TargetProvider = std::function<Result<Target>()>;

// The maintenance thread's rhythm: one tick a second, a deletion pass at most once a minute.
inline constexpr std::chrono::seconds kTick{1};
inline constexpr std::chrono::seconds kPassInterval{60};

struct State {
  Store store;  // Always what was last written.
  // The last positive status check: hex SHA-256 of origin, NUL, bearer; and when it was made.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> protocol;
  std::set<std::string> running_clients;
  std::size_t running = 0;
  std::map<std::string, std::deque<std::uint64_t>> history;
  bool cleaning = false;
};

class Relay;

// The place of one admitted request among the relay's running requests; given back when it
// goes.
class Permit {
 public:
  Permit(std::string key, std::shared_ptr<Relay> relay, bool exclusive)
      : key_(std::move(key)), relay_(std::move(relay)), exclusive_(exclusive) {}
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::string key_;
  std::shared_ptr<Relay> relay_;
  bool exclusive_;
};

// Whether `path` and `body` make a request the relay takes; the sentence why not.
Result<void> validate(std::string_view path, const boost::json::value& body);
// At most `limit` characters and no control character.
bool short_text(std::string_view text, std::size_t limit);

inline constexpr std::size_t kMaxRunning = 3;

class Relay {
 public:
  // Reads duvo-web.json in `data_dir` (a missing file is an empty store; any other failure to
  // reach it is "Duvo-webopslag niet leesbaar", and the file stays untouched), sweeps expired
  // grants and starts the maintenance thread ("Duvo-onderhoud kon niet starten" when no thread
  // can be started). `service` is "setlist" or "mix" ("Onbekende webdienst").
  static Result<std::shared_ptr<Relay>> create(const std::filesystem::path& data_dir,
                                               std::string service, TargetProvider target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Thread-safe, as are all below.
  void suspend(bool paused) { paused_.exchange(paused); }
  bool paused() const { return paused_.load(); }
  // Not paused, and the target provider yields a target.
  bool available() const;
  Result<Target> target() const { return target_(); }
  const std::string& service() const { return service_; }

  // The conversation of `key`, or the relay's error value ({"error", "expired": true} without
  // a record).
  std::variant<std::string, boost::json::object> conversation(const std::string& key);
  // Moves the least recently used record to the front of the deletion queue when 32 are
  // stored; writes the store in any case.
  Result<void> make_room();
  // Stores `conversation` under `key` (now, the issuer's hash, the grant's expiry), making
  // room the same way but queueing the evicted conversation last.
  Result<void> store_conversation(const std::string& key, const std::string& conversation,
                                  std::string_view issuer, std::uint64_t grant_expires);
  // Refreshes the record's last use; no record: nothing happens.
  Result<void> touch(const std::string& key);
  // Removes the record of `key` and queues its conversation; writes the store in any case.
  Result<void> forget(const std::string& key);
  // Records (a positive answer: true) or clears the status check of origin and bearer.
  bool remember_protocol(std::string_view origin, std::string_view bearer,
                         const boost::json::value& answer);
  // Whether a positive check of origin and bearer is younger than 60 whole seconds.
  bool protocol_fresh(std::string_view origin, std::string_view bearer);

  // Forgets the records of `issuer` whose grant is not among `grant_ids`.
  void retain(std::string_view issuer, const std::vector<std::string>& grant_ids);
  // Forgets the record of that one link, when there is one.
  void revoke(std::string_view issuer, std::string_view grant_id);
  // Forgets every record whose grant expiry is known and not after now.
  void reap_expired();
  // One deletion pass: at most the first two queued conversations.
  void cleanup(std::string_view origin, std::string_view bearer);
  // Ends the maintenance thread once its pass in progress is done, before the relay goes: for
  // the application's quit, so none of its deletion calls is inside the TLS library during
  // the process's clean-up. No further passes follow. Call it from another thread, holding
  // the relay.
  void stop_maintenance();

  // Admits one browser request: the link rules, validate(), the running and turn limits; then
  // the thread "duvo-web" runs it and closes its stream with "end". A refusal is the sentence,
  // and nothing is sent.
  static Result<void> start(const std::shared_ptr<Relay>& relay, Request request,
                            std::shared_ptr<Sink> sink);

  // One admitted request of the link with `key` on its relay thread: its result and turn
  // events through `sink`, never "end". An error value for the caller to send as "error".
  std::variant<std::monostate, boost::json::object> run(const std::string& key, const Target& to,
                                                        const Request& request, Sink& sink);

  // The state, for the request path and admission; "Duvo tijdelijk bezet" when poisoned.
  morvel_base::guarded::Guarded<State>& state() { return state_; }

 private:
  Relay(std::filesystem::path path, std::string service, TargetProvider target, Store store);
  // Applies `edit` to a copy of the store, writes it, and keeps it only when written.
  Result<void> edit(const std::function<Result<void>(Store&)>& change);
  // One tick of the maintenance thread; `due` is its next allowed work time.
  void tick(std::chrono::steady_clock::time_point& due);
  static void maintain(const std::weak_ptr<Relay>& weak, std::stop_token stop);

  const std::filesystem::path path_;
  const std::string service_;
  const TargetProvider target_;
  std::atomic<bool> paused_{false};
  morvel_base::guarded::Guarded<State> state_;
  // The admitted requests' threads ("duvo-web"); each holds the relay, so the last ones are
  // joined when it goes.
  morvel_base::threads::Crew turns_;
  std::jthread maintenance_;  // Last member.
};

}  // namespace morvel_duvo::web
