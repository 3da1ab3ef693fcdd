// The assistant's tool link between the maker's desktop apps on one computer: each app's tool
// server on 127.0.0.1 (the shared loopback core), its endpoint file "duvo-local.json", the
// check of every request body, and the client side (find another app's endpoint, test that
// its link is ready, send one request). Owns, through Server, the listener, its accept thread,
// the connection threads and the endpoint file while it holds this run's key.
//
//   auto server = TRY(local::Server::start_guarded(data_dir, handler, [] { return awake; }));
//   const local::Endpoint mixer = TRY(local::desktop_endpoint("sorvane"));
//   TRY(local::probe(mixer));
//   const boost::json::value answer = TRY(local::request_as(mixer, "setlist:...", body));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/loopback_endpoint.h"

namespace morvel_duvo::local {

using morvel_base::Result;

inline constexpr std::string_view kEndpointFileName = "duvo-local.json";
// The band wire's prologue of the tool link; the same in every app that takes part.
inline constexpr std::string_view kPrologue = "morvel-duvo-local-tools-1";
static_assert(kPrologue.size() == 25);
inline constexpr std::size_t kMaxEndpointBytes = 2048;
inline constexpr std::size_t kMaxBody = 4096;
inline constexpr std::size_t kMaxProfileBody = 307'200;  // A "sorvane_member_profile" read.
inline constexpr std::size_t kMaxReply = 131'072;
inline constexpr std::size_t kMaxProfileReply = 524'288;  // Read by a client.
inline constexpr std::size_t kMaxActorBytes = 200;
inline constexpr int kMaxConnections = 4;

// The content of duvo-local.json: the tool server's port on 127.0.0.1 and the band wire's
// pre-shared key to it, in the form of every app-to-app link (loopback_endpoint.h).
using Endpoint = morvel_network::loopback::Endpoint;

// {"port":N,"key":[32 integers]}, compact, in this order, no final line break.
using morvel_network::loopback::endpoint_text;
// Reads that text; exactly those two members. "Lokale koppeling ongeldig" otherwise, and for a
// text over kMaxEndpointBytes before parsing.
Result<Endpoint> read_endpoint(std::string_view text);
// The Endpoint in the file at `path`: "Open de andere MORVEL-app op dit toestel" when it cannot
// be read, read_endpoint()'s sentence otherwise. Thread-safe.
Result<Endpoint> endpoint_file(const std::filesystem::path& path);
// The Endpoint of the app `app_word` ("setlist" or "sorvane", else "Onbekende app") on this
// computer: duvo-local.json in its data folder (companion::app_dir). Thread-safe.
Result<Endpoint> desktop_endpoint(std::string_view app_word);

// Whether `body` is a tool call a server may run: an object of at most kMaxBody compact bytes
// (kMaxProfileBody for a read of "sorvane_member_profile") with "op" "read", "small" or
// "prepare" and exactly a text "tool" and an object "input", or "op" "execute" and exactly a
// 36-byte "ticket". "Ongeldige Duvo-functie" otherwise (the ping among them).
Result<void> validate(const boost::json::value& body);

// Whether the tool link at `endpoint` answers the readiness ping: "Duvo-app nog niet gereed",
// or the band wire's sentence. Blocks for up to about 2 s.
Result<void> probe(const Endpoint& endpoint);
// Sends `body` (validate()d first) as `actor` to the server at `endpoint` and answers the
// reply's value (null when it has none) or its "error". A lost reply to an execute answers
// "Uitkomst onzeker: " + the wire's sentence + ". Niet herhalen; lees eerst de actuele
// stand."; nobody listening "De andere MORVEL-app is niet actief; open die op dit toestel";
// a reply over kMaxReply (kMaxProfileReply for a profile read) "Antwoord te groot". Blocks
// for up to about 12 s.
Result<boost::json::value> request_as(const Endpoint& endpoint, std::string_view actor,
                                      const boost::json::value& body);

// One app's tool server.
class Server {
 public:
  // Runs one validated request for `actor` (1 to 200 bytes); several threads at once.
  using Handler = std::function<Result<boost::json::value>(std::string_view actor,
                                                           const boost::json::object& body)>;
  // Whether the server may accept now; asked on the accept thread before every pass.
  using Guard = std::function<bool()>;

  // Listens on 127.0.0.1 (a port the system picks) with a fresh key and publishes
  // duvo-local.json in `data_dir` (made as a private folder when missing) as a private file.
  // While `guard` answers false the listener is closed and the file removed (if it still
  // holds this key); once true again the same port and file come back, or after 5 s of
  // failed re-binds a new port with the same key. At most kMaxConnections connections at
  // once, one request each. Sentences: "Lokale Duvo-koppeling kon niet starten", "Lokale
  // Duvo-koppeling niet beschikbaar" (the listener not non-blocking), "Lokale poort
  // ontbreekt", "Appopslag niet beschikbaar", "Lokale koppeling kon niet worden opgeslagen",
  // "Private koppeling niet beschikbaar".
  static Result<std::unique_ptr<Server>> start_guarded(const std::filesystem::path& data_dir,
                                                       Handler handler, Guard guard);
  // Stops accepting, ends the connections not yet in the handler and removes the file when it
  // still holds this key.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Endpoint endpoint() const;

 private:
  explicit Server(std::unique_ptr<morvel_network::LoopbackServer> core);
  std::unique_ptr<morvel_network::LoopbackServer> core_;
};

}  // namespace morvel_duvo::local
