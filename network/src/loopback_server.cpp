#include "network/src/loopback_server.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <system_error>
#include <utility>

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
  KeyOf key_of;
  Serve serve;
  LoopbackKey key{};
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};  // Those past the handshake.
  WaitingRoom handshakes;

  explicit Shared(std::size_t places) : handshakes(places) {}
  ~Shared() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

namespace {

constexpr int kAcceptWaitMillis = 40;                     // Between looks at the flags.
constexpr std::chrono::milliseconds kPausedLook{100};     // While refusing or rebinding.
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
  if (shared.connections.fetch_add(1) >= shared.settings.max_connections) {
    shared.connections.fetch_sub(1);
    return;  // Closed without a reply.
  }
  struct Release {
    std::atomic<int>& count;
    ~Release() { count.fetch_sub(1); }
  } release{shared.connections};
  shared.serve(*channel, shared.stop);
}

// One served connection: its thread and a second descriptor on its socket, through which the
// accept thread can cut the connection short when the server stops.
struct Connection {
  std::shared_ptr<const tcp::Stream> cut;
  std::shared_ptr<std::atomic<bool>> done;
  std::jthread thread;  // Last member: joined before the others go.
};

// Owns the listener and the connection threads: closes the listener while `accepting` says
// no, forgets the threads that ended after each pass, and when the server stops, cuts the
// others' connections and joins them.
void accept_loop(const std::shared_ptr<LoopbackServer::Shared>& shared,
                 std::optional<tcp::Listener> listener, std::uint16_t port) {
  std::list<Connection> connections;
  const auto accepting = [&shared] {
    return !shared->settings.accepting || shared->settings.accepting();
  };
  while (!shared->stop.load()) {
    connections.remove_if([](const Connection& c) { return c.done->load(); });
    if (!accepting()) {
      if (listener.has_value()) {
        listener.reset();
        withdraw(*shared);
      }
      std::this_thread::sleep_for(kPausedLook);
      continue;
    }
    if (!listener.has_value()) {
      Result<tcp::Listener> bound = tcp::Listener::bind_loopback(port);
      if (!bound.has_value() ||
          !morvel_base::files::write_atomically(shared->file, shared->text,
                                                morvel_base::files::Privacy::Private)
               .has_value()) {
        std::this_thread::sleep_for(kPausedLook);
        continue;
      }
      listener.emplace(std::move(*bound));
    }
    if (!waiting_connection(*listener)) {
      continue;
    }
    Result<std::optional<tcp::Accepted>> accepted = listener->poll_accept();
    if (!accepted.has_value() || !accepted->has_value() || !(*accepted)->peer_loopback) {
      continue;  // A peer elsewhere is closed at once, before any handshake.
    }
    tcp::Accepted& taken = **accepted;
    Result<tcp::Stream> cut = taken.stream.duplicate();
    std::optional<WaitingRoom::Ticket> waiting = shared->handshakes.enter(taken.stream);
    if (!cut.has_value() || !waiting.has_value()) {
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto socket = std::make_shared<tcp::Stream>(std::move(taken.stream));
    auto ticket = std::make_shared<WaitingRoom::Ticket>(std::move(*waiting));
    auto second = std::make_shared<const tcp::Stream>(std::move(*cut));
    std::jthread thread = morvel_base::threads::start_thread(
        shared->settings.thread_name, [shared, socket, ticket, second, done] {
          serve(*shared, std::move(*socket), std::move(*ticket));
          // Ends the connection now: the second descriptor would keep it open until the
          // thread is forgotten.
          second->shutdown();
          done->store(true);
        });
    connections.push_back(Connection{std::move(second), std::move(done), std::move(thread)});
  }
  listener.reset();  // Later connections are refused.
  for (const Connection& connection : connections) {
    connection.cut->shutdown();
  }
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

LoopbackServer::LoopbackServer(std::shared_ptr<Shared> shared, std::uint16_t port)
    : shared_(std::move(shared)), port_(port) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Settings settings,
                                                              std::filesystem::path file,
                                                              const TextOf& text_of, KeyOf key_of,
                                                              Serve serve) {
  const Sentences sentences = settings.sentences;
  Result<tcp::Listener> listener = tcp::Listener::bind_loopback(0);
  if (!listener.has_value()) {
    return Error(sentences.bind);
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
  std::filesystem::create_directories(file.parent_path(), error);
  if (error || !std::filesystem::is_directory(file.parent_path(), error)) {
    return Error(sentences.folder);
  }
  shared->text = text_of(port, shared->key);
  TRY(publish_private(file, shared->text, sentences.not_saved, sentences.not_private));

  shared->settings = std::move(settings);
  shared->file = std::move(file);
  shared->key_of = std::move(key_of);
  shared->serve = std::move(serve);
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(shared, port));
  server->accept_ = morvel_base::threads::start_thread(
      shared->settings.thread_name,
      [shared, port, bound = std::make_shared<tcp::Listener>(std::move(*listener))]() mutable {
        accept_loop(shared, std::optional<tcp::Listener>(std::move(*bound)), port);
      });
  return server;
}

const LoopbackKey& LoopbackServer::key() const { return shared_->key; }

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
