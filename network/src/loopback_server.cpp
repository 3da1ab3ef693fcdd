#include "network/src/loopback_server.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>

#include "base/src/clock.h"
#include "base/src/crew.h"
#include "base/src/files.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"
#include "network/src/tcp.h"
#include "network/src/waiting_room.h"
#include "network/src/wire.h"

namespace morvel_network {

using morvel_base::Error;
using morvel_base::Result;

struct LoopbackServer::Shared {
  Settings settings;
  std::filesystem::path file;
  std::string text;  // The file's exact bytes, written again after a pause.
  TextOf text_of;
  KeyOf key_of;
  Serve serve;
  LoopbackKey key{};
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};  // Those past the handshake, or accepted (limit_from_accept).
  std::atomic<std::uint16_t> port{0};
  WaitingRoom handshakes;

  explicit Shared(std::size_t places) : handshakes(places) {}
  ~Shared() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

namespace {

constexpr int kAcceptWaitMillis = 40;                           // Between looks at the flags.
constexpr std::chrono::milliseconds kPausedLook{100};           // While refusing or rebinding.
constexpr std::chrono::milliseconds kFirstByteDeadline{1'000};  // A client speaks at once.

// Removes the file when it still names this server's key: a later start's file stays.
void withdraw(const LoopbackServer::Shared& shared) {
  const Result<std::string> text = morvel_base::files::read_file(shared.file, 4096);
  if (!text.has_value()) {
    return;
  }
  std::optional<LoopbackKey> found = shared.key_of(*text);
  if (found.has_value() && *found == shared.key) {
    std::error_code error;
    std::filesystem::remove(shared.file, error);
  }
  if (found.has_value()) {
    OPENSSL_cleanse(found->data(), found->size());
  }
}

// Whether a connection waits on `listener` within kAcceptWaitMillis.
bool waiting_connection(const tcp::Listener& listener) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  return ::poll(&waiting, 1, kAcceptWaitMillis) > 0;
}

// The server side of one connection, `waiting` its place until the handshake has shown the
// key. Its failures end it silently: the client sees its read fail.
void serve(LoopbackServer::Shared& shared, tcp::Stream socket, WaitingRoom::Ticket waiting) {
  struct Release {
    std::atomic<int>* count;  // Null: nothing to give back.
    ~Release() {
      if (count != nullptr) {
        count->fetch_sub(1);
      }
    }
  };
  // Counted by the accept loop already.
  const Release accepted{shared.settings.limit_from_accept ? &shared.connections : nullptr};
  if (!speaks_within(socket, kFirstByteDeadline)) {
    return;
  }
  Result<wire::Wire> channel = wire::Wire::connect_domain(
      std::move(socket), wire::Key(shared.key), wire::Role::Responder, shared.settings.prologue,
      std::max(shared.settings.deadline,
               std::chrono::steady_clock::duration(wire::kDefaultDeadline)));
  waiting.leave();
  if (!channel.has_value()) {
    return;
  }
  if (shared.settings.limit_from_accept) {
    shared.serve(*channel, shared.stop);
    return;
  }
  if (shared.connections.fetch_add(1) >= shared.settings.max_connections) {
    shared.connections.fetch_sub(1);
    return;  // Closed without a reply.
  }
  const Release release{&shared.connections};
  shared.serve(*channel, shared.stop);
}

// The listener again after a pause: the old port, or once that has failed for move_after a
// new one, whose file text then replaces the old (the key stays). Publishes the file. Kept
// out of line: inlined into accept_loop, GCC 12 takes the empty `failing` for an uninitialised
// time (-Wmaybe-uninitialized).
[[gnu::noinline]] std::optional<tcp::Listener> rebind(
    LoopbackServer::Shared& shared, std::optional<std::chrono::steady_clock::time_point>& failing) {
  const auto now = morvel_base::clock::monotonic_now();
  const bool move = shared.settings.move_after > std::chrono::steady_clock::duration::zero() &&
                    failing.has_value() && now - *failing >= shared.settings.move_after;
  Result<tcp::Listener> bound = tcp::Listener::bind_loopback(move ? 0 : shared.port.load());
  if (!bound.has_value() || bound->port() == 0 || !bound->set_nonblocking().has_value()) {
    if (!failing.has_value()) {
      failing = now;
    }
    return std::nullopt;
  }
  if (move) {
    std::string text = shared.text_of(bound->port(), shared.key);
    OPENSSL_cleanse(shared.text.data(), shared.text.size());
    shared.text = std::move(text);
    shared.port.store(bound->port());
  }
  if (!morvel_base::files::write_atomically(shared.file, shared.text,
                                            morvel_base::files::Privacy::Private)
           .has_value()) {
    return std::nullopt;  // The port stays this server's; the next pass binds it again.
  }
  failing.reset();
  return std::move(*bound);
}

// Whether one more connection may be served, counting it when limit_from_accept asks so.
bool take_place(LoopbackServer::Shared& shared) {
  if (!shared.settings.limit_from_accept) {
    return true;
  }
  if (shared.connections.fetch_add(1) >= shared.settings.max_connections) {
    shared.connections.fetch_sub(1);
    return false;
  }
  return true;
}

// Owns the listener and the connection threads: closes the listener while `accepting` says
// no, forgets the threads that ended after each pass, and when the server stops, cuts the
// others' connections and joins them.
void accept_loop(const std::shared_ptr<LoopbackServer::Shared>& shared,
                 std::optional<tcp::Listener> listener) {
  morvel_base::threads::Crew connections;
  std::optional<std::chrono::steady_clock::time_point> failing;  // Since when rebinds fail.
  const auto accepting = [&shared] {
    return !shared->settings.accepting || shared->settings.accepting();
  };
  while (!shared->stop.load()) {
    connections.reap();
    if (!accepting()) {
      if (listener.has_value()) {
        listener.reset();
        withdraw(*shared);
      }
      failing.reset();
      std::this_thread::sleep_for(kPausedLook);
      continue;
    }
    if (!listener.has_value()) {
      listener = rebind(*shared, failing);
      if (!listener.has_value()) {
        std::this_thread::sleep_for(kPausedLook);
        continue;
      }
    }
    if (!waiting_connection(*listener)) {
      continue;
    }
    Result<std::optional<tcp::Accepted>> accepted = listener->poll_accept();
    if (!accepted.has_value() || !accepted->has_value() || !(*accepted)->peer_loopback) {
      continue;  // A peer elsewhere is closed at once, before any handshake.
    }
    if (!take_place(*shared)) {
      continue;  // Closed before its handshake.
    }
    tcp::Accepted& taken = **accepted;
    std::function<void()> cut = taken.stream.shutdown_hook();
    std::optional<WaitingRoom::Ticket> waiting = shared->handshakes.enter(taken.stream);
    if (!cut || !waiting.has_value()) {
      if (shared->settings.limit_from_accept) {
        shared->connections.fetch_sub(1);
      }
      continue;
    }
    // The crew's cut of a thread shuts its socket down when the server stops, and closes the
    // second descriptor as soon as the thread is done, which ends the connection then.
    const Result<void> started = connections.start(
        shared->settings.thread_name,
        [shared, socket = std::move(taken.stream), ticket = std::move(*waiting)]() mutable {
          serve(*shared, std::move(socket), std::move(ticket));
        },
        cut);
    if (!started.has_value()) {
      // No thread for it (the system's limit): this connection is closed, its places given
      // back, and the server serves on.
      cut();
      if (shared->settings.limit_from_accept) {
        shared->connections.fetch_sub(1);
      }
      continue;
    }
  }
  listener.reset();  // Later connections are refused.
  connections.end();
}

}  // namespace

Result<void> publish_private(const std::filesystem::path& path, std::string_view text,
                             std::string_view not_saved, std::string_view not_private) {
  if (!morvel_base::files::write_atomically(path, text, morvel_base::files::Privacy::Private)
           .has_value()) {
    return Error(not_saved);
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 0777) != 0600) {
    return Error(not_private);
  }
  return {};
}

LoopbackServer::LoopbackServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Settings settings,
                                                              std::filesystem::path file,
                                                              const TextOf& text_of, KeyOf key_of,
                                                              Serve serve) {
  const Sentences sentences = settings.sentences;
  Result<tcp::Listener> listener = tcp::Listener::bind_loopback(0);
  if (!listener.has_value()) {
    return Error(sentences.bind);
  }
  if (!listener->set_nonblocking().has_value()) {
    return Error(sentences.nonblocking);
  }
  auto shared = std::make_shared<Shared>(settings.handshake_places);
  const morvel_base::uuid::Bytes first = morvel_base::uuid::new_v4_bytes();
  const morvel_base::uuid::Bytes second = morvel_base::uuid::new_v4_bytes();
  std::copy(first.begin(), first.end(), shared->key.begin());
  std::copy(second.begin(), second.end(), shared->key.begin() + first.size());
  const std::uint16_t port = listener->port();
  if (port == 0) {
    return Error(sentences.port);
  }
  std::error_code error;
  if (!morvel_base::files::make_private_folders(file.parent_path()).has_value() ||
      !std::filesystem::is_directory(file.parent_path(), error)) {
    return Error(sentences.folder);
  }
  shared->text = text_of(port, shared->key);
  TRY(publish_private(file, shared->text, sentences.not_saved, sentences.not_private));

  shared->settings = std::move(settings);
  shared->file = std::move(file);
  shared->text_of = text_of;
  shared->key_of = std::move(key_of);
  shared->serve = std::move(serve);
  shared->port.store(port);
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(shared));
  Result<std::jthread> accepting = morvel_base::threads::try_start_thread(
      shared->settings.thread_name,
      [shared, bound = std::make_shared<tcp::Listener>(std::move(*listener))]() mutable {
        accept_loop(shared, std::optional<tcp::Listener>(std::move(*bound)));
      });
  if (!accepting.has_value()) {
    return Error(sentences.bind);  // The server going with it withdraws the file.
  }
  server->accept_ = std::move(accepting).value();
  return server;
}

const LoopbackKey& LoopbackServer::key() const { return shared_->key; }

std::uint16_t LoopbackServer::port() const { return shared_->port.load(); }

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
  if (shared_->stop.exchange(true)) {
    return;  // Stopped before, or stopping on another thread.
  }
  if (accept_.joinable()) {
    accept_.join();
  }
  withdraw(*shared_);
}

}  // namespace morvel_network
