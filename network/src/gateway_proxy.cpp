// The local proxy's connection: from the head to the relay (Gateway::serve_proxy), its
// egress step, and the relay of two plain TCP streams.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/threads.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"

namespace morvel_network::gateway {
namespace {

using morvel_base::Error;
namespace bj = boost::json;

constexpr std::string_view kClosed = "Verbinding gesloten";
constexpr std::string_view kTunnelClosed = "Tunnel gesloten";
// Each direction has its own buffer, so one plain relay holds 2 x 65,536 = 131,072 bytes of them.
constexpr std::size_t kCopyChunk = 65'536;

Result<void> answer(tcp::Stream& client, std::string_view text) {
  return client.write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Copies `from` to `to` until `from` ends or a read or write fails; the bytes copied when
// `from` ended, or 0 after a failure.
std::uint64_t copy(tcp::Stream& from, tcp::Stream& to) {
  std::vector<std::uint8_t> buffer(kCopyChunk);
  std::uint64_t moved = 0;
  for (;;) {
    Result<std::size_t> got = from.read_some(buffer);
    if (!got.has_value()) {
      return 0;
    }
    // A read of zero bytes is the orderly end of the stream. Chunks of 65,536 and 1,000 bytes
    // before it give 66,536; had the second write failed, the answer would be 0.
    if (*got == 0) {
      return moved;
    }
    if (!to.write_all(std::span<const std::uint8_t>(buffer.data(), *got))) {
      return 0;
    }
    moved += *got;
  }
}

// Shared by the relay's threads to announce that one direction has ended. The flag changes under
// the lock so that the watchdog cannot miss it between testing the flag and going to sleep.
struct Done {
  std::mutex lock;
  std::condition_variable woken;
  bool done = false;  // Guarded by lock.
  void set() {
    {
      const std::lock_guard guard(lock);
      done = true;
    }
    woken.notify_all();
  }
};

}  // namespace

// Takes over both streams and relays until either direction ends or the budget runs out. The
// calling thread copies down, a second thread copies up, and a third shuts both sockets to free
// whichever copy is still blocked. Running out of budget is not an error: the counts are still
// returned, with 0 for a direction whose read or write failed.
Result<wire::Counts> pipe_plain(tcp::Stream client, tcp::Stream upstream,
                                std::chrono::steady_clock::duration budget) {
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(budget);
  if (!client.set_blocking() || !upstream.set_blocking() || !client.set_read_timeout(timeout) ||
      !client.set_write_timeout(timeout) || !upstream.set_read_timeout(timeout) ||
      !upstream.set_write_timeout(timeout)) {
    return Error(kTunnelClosed);
  }
  // Each thread owns its own handles. Shutting down a duplicate acts on the shared connection,
  // which is how the watchdog reaches a read blocked in another thread.
  Result<tcp::Stream> copy_client = client.duplicate();
  Result<tcp::Stream> copy_upstream = upstream.duplicate();
  Result<tcp::Stream> watch_client = client.duplicate();
  Result<tcp::Stream> watch_upstream = upstream.duplicate();
  if (!copy_client || !copy_upstream || !watch_client || !watch_upstream) {
    return Error(kTunnelClosed);
  }
  auto done = std::make_shared<Done>();
  std::uint64_t sent_up = 0;
  // The watchdog ends the relay at the budget; the copier carries the client's bytes up.
  // Both are joined before this returns (the copier first: it writes sent_up).
  Result<std::jthread> watchdog = morvel_base::threads::try_start_thread(
      "morvel-pipe-dog",
      [done, budget, a = std::move(watch_client).value(), b = std::move(watch_upstream).value()] {
        {
          std::unique_lock guard(done->lock);
          // Wakes at the budget or at the first set(), whichever comes first; the predicate covers
          // spurious wakeups and a set() that came before the wait.
          done->woken.wait_for(guard, budget, [&] { return done->done; });
        }
        a.shutdown();
        b.shutdown();
      });
  if (!watchdog.has_value()) {
    return Error(kTunnelClosed);
  }
  Result<std::jthread> copier = morvel_base::threads::try_start_thread(
      "morvel-pipe-up", [done, &sent_up, from = std::move(copy_client).value(),
                         to = std::move(copy_upstream).value()]() mutable {
        sent_up = copy(from, to);
        done->set();
      });
  if (!copier.has_value()) {
    // Returning joins the watchdog through its jthread destructor, so set() is needed here or the
    // caller would wait out the whole budget.
    client.shutdown();
    upstream.shutdown();
    done->set();
    return Error(kTunnelClosed);
  }
  const std::uint64_t sent_down = copy(upstream, client);
  // When the download ends first, this wakes the watchdog, whose shutdown releases the copier from
  // a blocked read. Without it the join below could last until the budget.
  done->set();
  copier->join();
  watchdog->join();
  return wire::Counts{sent_up, sent_down};
}

// Takes one client through its gates in order: head, password, proxy slot, status page, then
// CONNECT. Only a request that passes them all reaches egress_step, which reports through bridged
// and opened how far it came, so that a failure can be answered properly.
void Gateway::serve_proxy(tcp::Stream client, WaitingRoom::Ticket waiting) {
  // Taken once, so both head deadlines count from the start of the connection.
  const auto now = morvel_base::clock::monotonic_now();
  if (!client.set_blocking()) {
    return;
  }
  (void)client.set_read_timeout(proxy_head::kReadTimeout);
  (void)client.set_write_timeout(proxy_head::kReadTimeout);
  const std::optional<std::string> head =
      proxy_head::read(client, now + options_.first_byte_deadline, now + options_.head_deadline);
  if (!head.has_value()) {
    return;
  }
  if (!proxy_head::authenticated(*head, proxy_head::credential(password_))) {
    (void)answer(client, proxy_head::kAuthenticationRequired);
    return;
  }
  // Shown the password: from here on it holds one of the proxy's own slots instead.
  waiting.leave();
  // fetch_add answers the count before this connection, so a value equal to the limit means that
  // all slots are taken. Adding first and undoing it keeps two threads from both claiming the last
  // slot.
  if (proxy_threads_.fetch_add(1) >= kProxyThreadLimit) {
    proxy_threads_.fetch_sub(1);
    return;  // Closed at once, without an answer.
  }
  // Gives the slot back on every return below.
  struct Release {
    std::atomic<std::uint64_t>& count;
    ~Release() { count.fetch_sub(1); }
  } release{proxy_threads_};
  // Comes before the suspended and stopped checks, so the status page is still served in those
  // states.
  if (proxy_head::is_status_request(*head)) {
    bj::value page = status();
    page.as_object()["on_request"] = no_periodic_bridge();
    const std::string body = morvel_base::json::canonical_text(page);
    const std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)answer(client, text);
    return;
  }
  if (!proxy_head::acceptable_connect(*head) || suspended_.load() || stopped_.load()) {
    (void)answer(client, proxy_head::kRefused);
    return;
  }
  // Lowered by hand at the end, unlike the slot above: a return added in between would leave the
  // count raised.
  proxy_connections_.fetch_add(1);
  const bool duvo = proxy_head::has_mark(*head, proxy_head::kDuvoMark);
  const bool direct_only = proxy_head::has_mark(*head, proxy_head::kDirectOnlyMark);
  const std::chrono::steady_clock::duration budget =
      duvo ? options_.duvo_relay_budget : options_.relay_budget;
  bool bridged = false;
  bool opened = false;
  const Result<void> egress = egress_step(client, direct_only, duvo, budget, bridged, opened);
  if (!egress.has_value()) {
    if (bridged) {
      clear_mobile_route_proof();
    }
    // Once the tunnel-open answer is out the client reads TLS: a 503 there would only
    // corrupt its stream, so the connection just closes.
    if (!opened) {
      (void)answer(client, proxy_head::kTunnelFailed);
    }
  }
  proxy_connections_.fetch_sub(1);
}

// Used for the direct routes. The client stays with the caller, so the relay gets a duplicate;
// opened is set once the answer is written, after which serve_proxy must not send a 503.
Result<void> Gateway::open_and_pipe(tcp::Stream& client, tcp::Stream upstream,
                                    std::chrono::steady_clock::duration budget, bool& opened) {
  if (!answer(client, proxy_head::kTunnelOpen)) {
    return Error(kClosed);
  }
  opened = true;
  Result<tcp::Stream> duplicate = client.duplicate();
  if (!duplicate.has_value()) {
    return Error(kClosed);
  }
  const wire::Counts counts =
      TRY(pipe_plain(std::move(duplicate).value(), std::move(upstream), budget));
  (void)counts;  // The direct route is not metered.
  return {};
}

// Chooses the route. A direct-only request gets the direct route or an error, never the bridge. A
// device with the gateway enabled uses its mobile route without falling back. Others try direct
// first and turn to a band device only when that fails.
Result<void> Gateway::egress_step(tcp::Stream& client, bool direct_only, bool duvo,
                                  std::chrono::steady_clock::duration budget, bool& bridged,
                                  bool& opened) {
  if (direct_only) {
    Result<tcp::Stream> upstream = egress_->direct();
    if (!upstream.has_value()) {
      direct_ok_.store(false);
      return Error(std::move(upstream).error());
    }
    direct_ok_.store(true);
    return open_and_pipe(client, std::move(upstream).value(), budget, opened);
  }
  if (enabled()) {
    return mobile_path(client, budget, opened);
  }
  Result<tcp::Stream> upstream = egress_->direct();
  if (upstream.has_value()) {
    // Relays begun earlier pass the generation they loaded at their start to
    // prove_mobile_route_at, so a switch to the direct route has to raise the number.
    raise_route_generation();
    clear_mobile_route_proof();
    direct_ok_.store(true);
    via_bridge_.store(false);
    return open_and_pipe(client, std::move(upstream).value(), budget, opened);
  }
  direct_ok_.store(false);
  // Set before the attempt, so that serve_proxy clears the route proof if the bridge fails at any
  // point.
  bridged = true;
  clear_mobile_route_proof();
  return bridge_path(client, duvo, budget, route_generation_.load(), opened);
}

// Relays over this device's own mobile route and meters it. The lease comes before the dial and
// lives until the return; the route is proved once the tunnel is open and again after the relay.
Result<void> Gateway::mobile_path(tcp::Stream& client, std::chrono::steady_clock::duration budget,
                                  bool& opened) {
  const std::optional<Band> band = band_source_();
  if (!band.has_value()) {
    return Error("Bandkoppeling ontbreekt");
  }
  Result<tcp::Stream> handle = client.duplicate();
  if (!handle.has_value()) {
    return Error(kTunnelClosed);
  }
  const MobileLease lease = TRY(mobile_lease(std::move(handle).value()));
  // The clock starts after the lease is granted, so dialling and answering count against the
  // budget but obtaining the lease does not.
  const auto started = morvel_base::clock::monotonic_now();
  clear_mobile_route_proof();
  const std::uint64_t generation = route_generation_.load();
  tcp::Stream upstream = TRY(egress_->mobile());
  tunnels_.fetch_add(1);
  via_bridge_.store(true);
  // Declared after the count is raised, so the returns above leave it untouched and those below
  // lower it.
  struct Lower {
    std::atomic<std::uint64_t>& count;
    ~Lower() { count.fetch_sub(1); }
  } lower{tunnels_};
  if (!answer(client, proxy_head::kTunnelOpen)) {
    return Error(kTunnelClosed);
  }
  opened = true;
  const NetworkState network = current();
  prove_mobile_route_at(std::nullopt, *band, network, generation,
                        morvel_base::clock::monotonic_now());
  Result<tcp::Stream> duplicate = client.duplicate();
  if (!duplicate.has_value()) {
    return Error(kTunnelClosed);
  }
  const auto spent = morvel_base::clock::monotonic_now() - started;
  // With a budget of 60 seconds and 2 spent, 58 remain; an overrun gives zero, not a negative
  // duration.
  const auto left = spent >= budget ? std::chrono::steady_clock::duration::zero() : budget - spent;
  const wire::Counts counts =
      TRY(pipe_plain(std::move(duplicate).value(), std::move(upstream), left));
  // A network change during the relay means that its success says nothing about the present
  // network, so the proof is not renewed.
  if (current() == network) {
    prove_mobile_route_at(std::nullopt, *band, network, generation,
                          morvel_base::clock::monotonic_now());
  }
  const std::optional<std::string> id = settings_id();
  if (!id.has_value()) {
    return Error("Brug bezet");
  }
  record(*id, counts.sent, counts.received);
  return {};
}

}  // namespace morvel_network::gateway
