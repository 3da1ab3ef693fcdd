// The core of the app-to-app servers on one computer (the companion link, the local
// onboarding hand-off): a listener on 127.0.0.1 with a fresh 32-byte key, published in a
// private endpoint file, serving each connection of a loopback peer over the band wire on a
// thread of its own, at most a few at once. Owns the listener, its accept thread and the
// connection threads, and the endpoint file while it holds this server's key.
//
//   auto server = TRY(LoopbackServer::start(settings, file, text_of, key_of, serve));
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/src/result.h"

namespace morvel_network {

namespace wire {
class Wire;
}

using LoopbackKey = std::array<std::uint8_t, 32>;

// Writes `text` as the file `path`: private (0600) from its first byte, never through a link
// at the name, replacing what was there at once. Refuses with `not_saved`, or `not_private`
// when the file in place is not a private regular file afterwards.
morvel_base::Result<void> publish_private(const std::filesystem::path& path, std::string_view text,
                                          std::string_view not_saved, std::string_view not_private);

class LoopbackServer {
 public:
  struct Sentences {
    std::string_view bind;         // No listener on 127.0.0.1.
    std::string_view port;         // Its port unreadable.
    std::string_view folder;       // The endpoint file's folder not creatable.
    std::string_view not_saved;    // The file not written.
    std::string_view not_private;  // The file in place not private.
    // The listener not non-blocking (so that a connection gone between the wait and the
    // accept never blocks the accept thread).
    std::string_view nonblocking;
  };
  struct Settings {
    std::string_view prologue;  // Of the band wire; static text.
    const char* thread_name = "";
    // The lifetime of a server's wire (at least the wire's default).
    std::chrono::steady_clock::duration deadline{};
    int max_connections = 1;
    std::size_t handshake_places = 1;  // Connections still in their handshake wait apart.
    Sentences sentences;
    // Asked before every accept: while it answers false the listener is closed and the file
    // withdrawn; once true again, the same port is bound and the same file written. Empty:
    // always true. Runs on the accept thread.
    std::function<bool()> accepting;
    // Counts a connection from its accept instead of from its handshake, so that one beyond
    // max_connections is closed before any handshake.
    bool limit_from_accept = false;
    // When the old port could not be bound again for this long after a pause, a port the
    // system picks is taken and the file written for it, with the same key. Zero: the old
    // port is tried for as long as it takes.
    std::chrono::steady_clock::duration move_after{};
  };
  // The endpoint file's exact text for a port and key.
  using TextOf = std::function<std::string(std::uint16_t port, const LoopbackKey& key)>;
  // The key an endpoint file's text names, nullopt when it names none.
  using KeyOf = std::function<std::optional<LoopbackKey>(std::string_view text)>;
  // One connection past its handshake; `stopping` is set once the server stops. Runs on the
  // connection's thread, several at once.
  using Serve = std::function<void(wire::Wire& channel, const std::atomic<bool>& stopping)>;

  // Binds 127.0.0.1 on a port the system picks, makes a key of two random version 4 UUIDs'
  // bytes, creates the file's folder with its missing parents as private folders (0700),
  // publishes the file (publish_private) and starts serving. The sentences of `settings` in the
  // order of these steps.
  static morvel_base::Result<std::unique_ptr<LoopbackServer>> start(Settings settings,
                                                                    std::filesystem::path file,
                                                                    const TextOf& text_of,
                                                                    KeyOf key_of, Serve serve);
  // stop().
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops accepting (within one pass of the accept thread, about 40 ms), cuts the
  // connections still being served and waits for their threads, then removes the file when
  // it still holds this server's key. A later call does nothing. Thread-safe; not from
  // `serve` or `accepting`.
  void stop();

  // The port the listener has (or had before a pause); it changes only after move_after.
  std::uint16_t port() const;
  const LoopbackKey& key() const;

  struct Shared;  // What the threads share with the server.

 private:
  explicit LoopbackServer(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::jthread accept_;  // Last member: joined before the members above go.
};

}  // namespace morvel_network
