// The onboarding hand-off between the maker's apps on one computer: a loopback server over
// the band wire whose port and key stand in the private file onboarding-local.json of its
// app's data folder, one request and one answer per connection, and the client calls that
// find another app's server and ask it one operation. The server shares the companion link's
// core (network/src/loopback_server.h).
//
//   auto server = TRY(Server::start_guarded(data_dir, handler, [] { return !paused(); }));
//   const Endpoint mixer = TRY(desktop_endpoint("sorvane"));
//   const boost::json::value answer = TRY(request_as(mixer, "setlist", body));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/loopback_endpoint.h"

namespace morvel_browser_bridge::onboarding_local {

// The band wire's prologue of this use, the same in every app of the maker.
inline constexpr std::string_view kPrologue = "morvel-onboarding-local:1";
static_assert(kPrologue.size() == 25);

inline constexpr std::string_view kEndpointFileName = "onboarding-local.json";
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::size_t kMaxBodyBytes = 48'000;
inline constexpr std::size_t kMaxAnswerBytes = 131'072;
inline constexpr int kMaxConnections = 4;

// Its port and key, in the form of every app-to-app link (network/src/loopback_endpoint.h).
using Endpoint = morvel_network::loopback::Endpoint;

// {"port":...,"key":[32 integers]}, compact, in this order.
using morvel_network::loopback::endpoint_text;
// The endpoint file at `path`. "Open de andere MORVEL-app op dit toestel" (missing or
// unreadable), "App niet beschikbaar", "Lokale koppeling ongeldig" (over kMaxEndpointBytes,
// or not exactly the two members of their types).
morvel_base::Result<Endpoint> endpoint_file(const std::filesystem::path& path);
// The endpoint of the app "setlist" or "sorvane" in its data folder (the companion link's
// app_dir, overrides included). "Onbekende app", "Appopslag ontbreekt", endpoint_file's.
morvel_base::Result<Endpoint> desktop_endpoint(std::string_view app);

// Whether `body` is an operation: exactly `op` (one of the seven names) and `input` (an
// object), at most kMaxBodyBytes compact. "Ongeldige onboardingfunctie".
morvel_base::Result<void> validate(const boost::json::value& body);

// Whether the app at `endpoint` answers the readiness check with ready true (2 s).
// "Duvo-app nog niet gereed" when nobody listens within 200 ms or it is not ready; the
// wire's sentences.
morvel_base::Result<void> probe(const Endpoint& endpoint);

// How an operation failed.
enum class Failure {
  refused,     // Not sent: the body failed validate.
  answered,    // The other app's own error text.
  unreachable  // Nobody listening, the channel broken or the answer unusable.
};
struct HandoffError {
  Failure kind;
  std::string sentence;
};
// One operation, as `actor`: the other app's `value` (null when it has none). Nothing is
// sent for a body validate refuses. "De andere MORVEL-app is niet actief; open die op dit
// toestel" when nobody listens within 800 ms; the wire's sentences (12 s of I/O, 45 s for
// "identity-change"); "Antwoord te groot"; the other app's error text.
std::variant<boost::json::value, HandoffError> request_as_handoff(const Endpoint& endpoint,
                                                                  std::string_view actor,
                                                                  const boost::json::value& body);
morvel_base::Result<boost::json::value> request_as(const Endpoint& endpoint, std::string_view actor,
                                                   const boost::json::value& body);

class Server {
 public:
  // Runs on a connection thread, up to kMaxConnections at once: thread-safe.
  using Handler = std::function<morvel_base::Result<boost::json::value>(
      const std::string& actor, const boost::json::value& body)>;
  // Asked on every pass of the accept thread: false closes the listener and withdraws the
  // file until it answers true again (the same port and key).
  using AcceptTest = std::function<bool()>;

  // Listens on 127.0.0.1 and publishes onboarding-local.json in `data_dir` (made with its
  // parents), private from its first byte. "Lokale Duvo-koppeling kon niet starten",
  // "Lokale Duvo-koppeling niet beschikbaar" (the listener not non-blocking), "Lokale poort
  // ontbreekt", "Appopslag niet beschikbaar", "Lokale koppeling niet opgeslagen", "Private
  // koppeling niet beschikbaar".
  static morvel_base::Result<std::unique_ptr<Server>> start_guarded(
      const std::filesystem::path& data_dir, Handler handler, AcceptTest accept);
  // Stops serving, waits for the connection threads and removes the file while it is still
  // this server's.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

 private:
  explicit Server(std::unique_ptr<morvel_network::LoopbackServer> core);
  std::unique_ptr<morvel_network::LoopbackServer> core_;
};

}  // namespace morvel_browser_bridge::onboarding_local
