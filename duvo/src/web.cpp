/*
 * Keeps the relay's conversations by client key, with a queue of those still to be deleted
 * remotely. Store changes are made on a copy under the state lock, written to disk, and only then
 * taken into memory, so a failed write leaves memory as it was. Eviction and forget() move records
 * to the queue; the maintenance thread started by create() calls tick(), which drops expired
 * records and lets cleanup() send the queued deletions. Remote calls run without the state lock,
 * so code after them must allow for a changed state.
 */
#include "duvo/src/web.h"

#include <condition_variable>
#include <mutex>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/sha256.h"
#include "base/src/threads.h"
#include "browser-bridge/src/grants.h"
#include "duvo/src/lib.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using Clock = std::chrono::steady_clock;

// Makes room for one more record: the least recently used one (the smaller key on a tie) goes
// to the deletion queue, in front or last.
enum class Queue { Front, Back };

// Does nothing below kMaxRecords. A full queue refuses the eviction, as dropping the record anyway
// would lose track of a conversation still to be deleted.
Result<void> evict(Store& store, Queue queue) {
  if (store.records.size() < kMaxRecords) {
    return {};
  }
  if (store.deleted.size() >= kMaxDeleted) {
    return Error(kQueueFull);
  }
  auto victim = store.records.begin();
  for (auto at = store.records.begin(); at != store.records.end(); ++at) {
    // The strict comparison keeps the earlier record on a tie: last uses of 5, 3 and 3 pick the
    // second.
    if (at->second.last_used < victim->second.last_used) {
      victim = at;
    }
  }
  // Copied out first, since erase() ends the life of what `victim` points to.
  Deleted entry{victim->first, victim->second.conversation};
  store.records.erase(victim);
  if (queue == Queue::Front) {
    store.deleted.insert(store.deleted.begin(), std::move(entry));
  } else {
    store.deleted.push_back(std::move(entry));
  }
  return {};
}

std::string protocol_hash(std::string_view origin, std::string_view bearer) {
  std::string text(origin);
  // The separator keeps the pairs "ab", "c" and "a", "bc" from giving the same hash.
  text += '\0';
  text += bearer;
  return morvel_base::sha256::hex(text);
}

// How a deletion answer leaves its queued entry.
enum class Outcome { Done, Wait, Later };

// Done removes the entry, Wait leaves it in place and ends the pass, Later moves it to the back.
// For example, 404 is Done, 403 is Later, and 503 is Wait.
Outcome deletion_outcome(const CallResult& answer) {
  if (answer.index() == 0) {
    return Outcome::Done;
  }
  const bj::value* status = std::get<1>(answer).if_contains("status");
  if (status == nullptr || !status->is_int64()) {
    return Outcome::Wait;  // No answer arrived.
  }
  const std::int64_t code = status->as_int64();
  // Already gone is what the deletion wanted.
  if (code == 404) {
    return Outcome::Done;
  }
  // These concern the bearer, the timing or the service rather than this entry, so the next entry
  // would likely fare no better.
  if (code == 401 || code == 408 || code == 429 || code >= 500) {
    return Outcome::Wait;
  }
  // A refusal of this one entry (another 4xx): it must not hold up the entries behind it.
  return code >= 400 && code < 500 ? Outcome::Later : Outcome::Wait;
}

}  // namespace

Relay::Relay(std::filesystem::path path, std::string service, TargetProvider target, Store store)
    : path_(std::move(path)),
      service_(std::move(service)),
      target_(std::move(target)),
      state_(std::string(kBusy), State{std::move(store), std::nullopt, {}, 0, {}, false}) {}

// This can run on the maintenance thread itself, when the pointer held in maintain() turns out to
// be the last one.
Relay::~Relay() { morvel_base::threads::end_thread(maintenance_); }

void Relay::stop_maintenance() { morvel_base::threads::end_thread(maintenance_); }

Result<std::shared_ptr<Relay>> Relay::create(const std::filesystem::path& data_dir,
                                             std::string service, TargetProvider target) {
  if (service != "setlist" && service != "mix") {
    return Error("Onbekende webdienst");
  }
  const std::filesystem::path path = data_dir / kStoreFile;
  // Only a file that is not there is an empty store: one that cannot be reached now must
  // not be overwritten by the next edit. One byte past the limit tells a file that is too large.
  const Result<std::optional<std::string>> read =
      morvel_base::files::read_file_if_exists(path, kMaxStoreBytes + 1);
  if (!read.has_value()) {
    return Error(read.error() == morvel_base::files::kTooLarge ? "Duvo-webopslag te groot"
                                                               : "Duvo-webopslag niet leesbaar");
  }
  Store store;
  if (read->has_value()) {
    if ((*read)->size() > kMaxStoreBytes) {
      return Error("Duvo-webopslag te groot");
    }
    // A store that cannot be read fails the creation instead of starting empty, so its file stays
    // as it is.
    store = TRY(read_store(**read));
  }
  std::shared_ptr<Relay> relay(
      new Relay(path, std::move(service), std::move(target), std::move(store)));
  relay->reap_expired();
  // The thread gets a weak pointer: the relay owns the thread, so a shared one would keep the
  // relay alive for as long as the thread runs.
  Result<std::jthread> thread = morvel_base::threads::try_start_thread(
      "morvel-duvo-gc",
      [weak = std::weak_ptr<Relay>(relay)](std::stop_token stop) { maintain(weak, stop); });
  if (!thread.has_value()) {
    return Error("Duvo-onderhoud kon niet starten");
  }
  relay->maintenance_ = std::move(thread).value();
  return relay;
}

bool Relay::available() const { return !paused() && target_().has_value(); }

// The lock is held from copy to swap, so no other edit can slip in between and be lost. A `change`
// that fails halfway does no harm to the store, as only its copy was touched.
Result<void> Relay::edit(const std::function<Result<void>(Store&)>& change) {
  auto state = TRY(state_.lock());
  Store copy = state->store;
  TRY(change(copy));
  TRY(write(path_, copy));
  state->store = std::move(copy);
  return {};
}

// The string is the conversation; the object is a refusal. Only a missing record sets "expired",
// so a caller can tell it from a busy state.
std::variant<std::string, bj::object> Relay::conversation(const std::string& key) {
  auto state = state_.lock();
  if (!state.has_value()) {
    return bj::object{{"error", kBusy}};
  }
  const auto found = (*state)->store.records.find(key);
  if (found == (*state)->store.records.end()) {
    return bj::object{{"error", "Open eerst een Duvo-gesprek."}, {"expired", true}};
  }
  return found->second.conversation;
}

Result<void> Relay::make_room() {
  // In front, so that the next cleanup() batch begins with this entry.
  return edit([](Store& store) { return evict(store, Queue::Front); });
}

Result<void> Relay::store_conversation(const std::string& key, const std::string& conversation,
                                       std::string_view issuer, std::uint64_t grant_expires) {
  return edit([&](Store& store) -> Result<void> {
    // A known key takes no extra room, so nothing is evicted for it. Eviction and the new record
    // are saved in one write, or neither is.
    if (!store.records.contains(key)) {
      TRY(evict(store, Queue::Back));
    }
    const std::uint64_t now = morvel_browser_bridge::grants::now();
    // The issuer is kept only as a hash, which is what retain() compares.
    store.records[key] =
        Record{conversation, now, now, morvel_base::sha256::hex(issuer), grant_expires};
    return {};
  });
}

// Works like edit(), but looks the key up first, so an unknown key costs no copy and no write.
Result<void> Relay::touch(const std::string& key) {
  auto state = TRY(state_.lock());
  const auto found = state->store.records.find(key);
  if (found == state->store.records.end()) {
    return {};
  }
  Store copy = state->store;
  copy.records[key].last_used = morvel_browser_bridge::grants::now();
  TRY(write(path_, copy));
  state->store = std::move(copy);
  return {};
}

// An unknown key is a success. With a full queue the record stays, and an expired one is tried
// again by a later reap_expired().
Result<void> Relay::forget(const std::string& key) {
  return edit([&key](Store& store) -> Result<void> {
    const auto found = store.records.find(key);
    if (found == store.records.end()) {
      return {};
    }
    if (store.deleted.size() >= kMaxDeleted) {
      return Error(kQueueFull);
    }
    store.deleted.push_back(Deleted{key, found->second.conversation});
    store.records.erase(found);
    return {};
  });
}

// Any answer other than a web member's clears what was remembered, even if it was for another
// origin or bearer. A busy state changes nothing and gives false.
bool Relay::remember_protocol(std::string_view origin, std::string_view bearer,
                              const bj::value& answer) {
  auto state = state_.lock();
  if (!state.has_value()) {
    return false;
  }
  const bj::object* object = answer.if_object();
  // False as well when the answer is no object, or the member is missing or no string.
  const auto text_is = [object](std::string_view key, std::string_view wanted) {
    const bj::value* value = object != nullptr ? object->if_contains(key) : nullptr;
    return value != nullptr && value->is_string() && value->as_string() == wanted;
  };
  if (text_is("channel", "web") && text_is("role", "member")) {
    (*state)->protocol =
        std::make_pair(protocol_hash(origin, bearer), morvel_base::clock::monotonic_now());
    return true;
  }
  (*state)->protocol.reset();
  return false;
}

bool Relay::protocol_fresh(std::string_view origin, std::string_view bearer) {
  auto state = state_.lock();
  if (!state.has_value() || !(*state)->protocol.has_value()) {
    return false;
  }
  const auto& [hash, at] = *(*state)->protocol;
  // The cast drops fractions: an age of 59.9 seconds counts as 59 and is fresh, while 60 is not.
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(morvel_base::clock::monotonic_now() - at);
  return hash == protocol_hash(origin, bearer) && age.count() <= 59;
}

// `grant_ids` must be the issuer's full list: each of its records not named there is forgotten,
// and an empty list forgets them all. Records of other issuers are left alone.
void Relay::retain(std::string_view issuer, const std::vector<std::string>& grant_ids) {
  std::set<std::string> honoured;
  for (const std::string& id : grant_ids) {
    honoured.insert(client_key(issuer, id));
  }
  const std::string hash = morvel_base::sha256::hex(issuer);
  std::vector<std::string> gone;
  {
    auto state = state_.lock();
    if (!state.has_value()) {
      return;
    }
    for (const auto& [key, record] : (*state)->store.records) {
      if (record.issuer_hash == hash && !honoured.contains(key)) {
        gone.push_back(key);
      }
    }
  }
  // After the lock is released, because forget() takes it itself and erases from the map walked
  // above. A key that has gone meanwhile is no error.
  for (const std::string& key : gone) {
    (void)forget(key);
  }
}

void Relay::revoke(std::string_view issuer, std::string_view grant_id) {
  const std::string key = client_key(issuer, grant_id);
  {
    auto state = state_.lock();
    // Spares the file a write that forget() would do even for an unknown key.
    if (!state.has_value() || !(*state)->store.records.contains(key)) {
      return;
    }
  }
  (void)forget(key);
}

void Relay::reap_expired() {
  std::vector<std::string> gone;
  {
    auto state = state_.lock();
    if (!state.has_value()) {
      return;
    }
    const std::uint64_t now = morvel_browser_bridge::grants::now();
    for (const auto& [key, record] : (*state)->store.records) {
      // Zero means no expiry. The bound is inclusive: a grant that expires at 100 is dropped when
      // now is 100.
      if (record.grant_expires != 0 && record.grant_expires <= now) {
        gone.push_back(key);
      }
    }
  }
  for (const std::string& key : gone) {
    (void)forget(key);
  }
}

void Relay::cleanup(std::string_view origin, std::string_view bearer) {
  std::vector<Deleted> batch;
  {
    auto state = state_.lock();
    if (!state.has_value()) {
      return;
    }
    const std::vector<Deleted>& deleted = (*state)->store.deleted;
    // At most two entries a pass, copied so that the lock can go before the calls: a queue of five
    // gives its first two, a queue of one just that one.
    batch.assign(deleted.begin(), deleted.begin() + std::min<std::size_t>(2, deleted.size()));
  }
  for (const Deleted& entry : batch) {
    const CallResult answer = call_web(origin, bearer, entry.key, "DELETE",
                                       "/conversations/" + entry.conversation, std::nullopt);
    const Outcome outcome = deletion_outcome(answer);
    if (outcome == Outcome::Wait) {
      return;
    }
    // Both parts must match, as one key can be queued with several conversations.
    const auto same = [&entry](const Deleted& queued) {
      return queued.key == entry.key && queued.conversation == entry.conversation;
    };
    (void)edit([&](Store& store) -> Result<void> {
      // The queue may have changed during the call. Only an entry that was still there, seen by
      // the smaller size, goes to the back; otherwise a removed one would return.
      const std::size_t before = store.deleted.size();
      std::erase_if(store.deleted, same);
      if (outcome == Outcome::Later && store.deleted.size() < before) {
        store.deleted.push_back(entry);
      }
      return {};
    });
  }
}

// The early returns for a busy or occupied state leave `due` alone, so the next tick tries again;
// a missing target waits a full kPassInterval.
void Relay::tick(Clock::time_point& due) {
  if (morvel_base::clock::monotonic_now() < due || paused()) {
    return;
  }
  reap_expired();
  {
    auto state = state_.lock();
    if (!state.has_value() || (*state)->store.deleted.empty() || (*state)->running > 2 ||
        (*state)->cleaning) {
      return;
    }
  }
  const Result<Target> to = target_();
  if (!to.has_value()) {
    due = morvel_base::clock::monotonic_now() + kPassInterval;
    return;
  }
  {
    // Looked at again, because the lock was free while target_() ran.
    auto state = state_.lock();
    if (!state.has_value() || (*state)->running > 2) {
      return;
    }
    (*state)->cleaning = true;
  }
  cleanup(to->origin, to->bearer);
  // The next due time is set before the pass shows as ended.
  due = morvel_base::clock::monotonic_now() + kPassInterval;
  if (auto state = state_.lock(); state.has_value()) {
    (*state)->cleaning = false;
  }
}

void Relay::maintain(const std::weak_ptr<Relay>& weak, std::stop_token stop) {
  Clock::time_point due = morvel_base::clock::monotonic_now();
  // Guards no data; the wait below merely needs a lock to hold.
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(mutex);
      // The predicate is never true, so the wait ends after kTick or at once on a stop request,
      // with false both times. The check after it tells the two apart.
      if (wake.wait_for(lock, stop, kTick, [] { return false; })) {
        return;
      }
    }
    if (stop.stop_requested()) {
      return;
    }
    // Held for one tick only, so between ticks the relay can be destroyed; the loop then ends
    // here.
    const std::shared_ptr<Relay> relay = weak.lock();
    if (relay == nullptr) {
      return;
    }
    relay->tick(due);
  }
}

}  // namespace morvel_duvo::web
