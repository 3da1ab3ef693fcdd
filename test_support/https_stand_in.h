// A local HTTPS server standing in for the service's host in tests: it listens on 127.0.0.1
// with a certificate for app.morvel.nl (and 127.0.0.1, localhost) signed by a test CA made at
// start, whose keys stay in memory; the CA certificate is written as the file a client
// trusts. Each request is answered by the route that matches it, or by the canned default
// answer, and recorded with its headers and body. Owns one thread, on which the connections
// are served one at a time; or, made with Serving::Concurrent, an accept thread and one thread
// per connection. Made with Scheme::Http it speaks plain HTTP (a developer's own server).
//
//   HttpsStandIn stand_in(folder);
//   stand_in.route("GET", "/api/bandapp/v1/manifest", [](const SeenRequest&) {
//     return http_answer("200 OK", manifest_json);
//   });
//   stand_in.set_answer(http_answer("404 Not Found", ""));  // Every other request.
//   fetch("https://app.morvel.nl/...", {stand_in.port(), stand_in.ca_file()});
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvel_test_support {

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;  // Path and query as sent.
  std::string host;
  std::string accept;
  std::string user_agent;
  std::string authorization;
  std::string content_type;
  std::string if_match;
  std::string body;
  std::string accept_encoding;
  std::string profile_grant;  // X-Morvel-Profile-Grant.
  std::string duvo_client;    // X-Duvo-Web-Client.
};

enum class Scheme { Https, Http };
enum class Serving { OneAtATime, Concurrent };

class HttpsStandIn {
 public:
  // The raw bytes of an answer (status line, headers and body) for one request. Runs on the
  // stand-in's thread.
  using Handler = std::function<std::string(const SeenRequest&)>;
  // Writes raw bytes to the connection at once; false once the client is gone.
  using Writer = std::function<bool(std::string_view)>;
  // Writes a whole answer piece by piece through the writer (a stream), on the connection's
  // thread; the connection closes when it returns.
  using StreamHandler = std::function<void(const SeenRequest&, const Writer&)>;

  // Request bodies larger than this are refused by closing the connection.
  static constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

  // Starts on a free port of 127.0.0.1 and writes the test CA's certificate to
  // `folder`/stand-in-ca.pem. A failure to start fails the current test (check with
  // ASSERT_NO_FATAL_FAILURE).
  explicit HttpsStandIn(const std::filesystem::path& folder, Scheme scheme = Scheme::Https,
                        Serving serving = Serving::OneAtATime);
  // Stops accepting (later connections are refused), closes the open connections and joins
  // the threads.
  ~HttpsStandIn();
  // The same, earlier: for routes that reach into an object which goes first. Not
  // thread-safe against itself; idempotent.
  void stop();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Writes the stand-in's certificate (signed by the test CA) and its key as one PEM file,
  // for an independent server to show in its place (`openssl s_server -cert`).
  void write_identity(const std::filesystem::path& file) const;

  // Thread-safe. The bytes written after a request that no route takes (lengths that lie
  // included); then the connection is closed.
  void set_answer(std::string raw);
  // Thread-safe. Requests with this method whose target starts with `prefix` are answered by
  // `handler`; a later route of the same method and prefix replaces it. Routes are tried in
  // the order they were first set, so set the longer prefix first.
  void route(std::string method, std::string prefix, Handler handler);
  // The same for an answer that is written piece by piece.
  void stream_route(std::string method, std::string prefix, StreamHandler handler);
  // Thread-safe. Runs on the stand-in's thread after a request is read, before it is
  // answered.
  void set_on_request(std::function<void()> hook);
  // Thread-safe. Every request read so far, oldest first.
  std::vector<SeenRequest> requests() const;
  // Thread-safe. Forgets the requests seen so far.
  void clear_requests();

 private:
  struct Server;  // The Asio objects, kept out of the test files.
  struct Route {
    std::string method;
    std::string prefix;
    Handler handler;
    StreamHandler stream;
  };
  struct Connection;  // One accepted socket.

  void run();  // Body of the thread.
  void serve(Connection& connection);
  void add_route(Route route);
  // Records `request` and answers it through `write`.
  void answer(const SeenRequest& request, const Writer& write);

  std::filesystem::path ca_file_;
  std::string identity_;  // The certificate and key, PEM.
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  mutable std::mutex mutex_;
  std::string answer_;                // Guarded by mutex_.
  std::vector<Route> routes_;         // Guarded by mutex_.
  std::function<void()> on_request_;  // Guarded by mutex_.
  std::vector<SeenRequest> seen_;     // Guarded by mutex_.
  const Scheme scheme_;
  const Serving serving_;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> open_;  // Guarded by connections_mutex_.
  std::vector<std::thread> connections_;           // Guarded by connections_mutex_.
  std::thread thread_;  // Last member: joined before the members above go.
};

// An answer with `status` ("404 Not Found"), the headers (each ending in "\r\n") and `body`
// with its true Content-Length.
std::string http_answer(std::string_view status, std::string_view body,
                        std::string_view headers = "");
// An answer of "200 OK" that announces `announced` bytes and sends `body`, which may be
// shorter.
std::string announced_answer(std::size_t announced, std::string_view body);
// An answer of "200 OK" whose `body` is sent in chunks, without announcing its length.
std::string chunked_answer(std::string_view body);

// A port of 127.0.0.1 on which nothing listens (it was free a moment ago).
std::uint16_t closed_port();

}  // namespace morvel_test_support
