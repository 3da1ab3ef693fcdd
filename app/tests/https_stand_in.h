// A local HTTPS server standing in for the service's host in tests: it listens on 127.0.0.1
// with a certificate for app.morvel.nl made at start (its key stays in memory, the
// certificate is written as the CA file a client trusts) and answers every request with the
// canned bytes the test set. Owns one thread, on which the connections are served one at a
// time.
//
//   HttpsStandIn stand_in(folder);
//   stand_in.set_answer(http_answer("200 OK", "BEGIN:VCALENDAR\r\n..."));
//   fetch("https://app.morvel.nl/feed.ics", {stand_in.port(), stand_in.ca_file()});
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

namespace morvel_setlist_app_lib::testing_support {

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string accept;
  std::string user_agent;
  std::string authorization;
  std::string accept_encoding;
};

class HttpsStandIn {
 public:
  // Starts on a free port of 127.0.0.1 and writes its certificate to `folder`/stand-in-ca.pem.
  // A failure to start fails the current test (check with ASSERT_NO_FATAL_FAILURE).
  explicit HttpsStandIn(const std::filesystem::path& folder);
  // Stops accepting and joins the thread.
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Thread-safe. The bytes written after each request is read (status line, headers and
  // body, as a test wants them, lengths that lie included); then the connection is closed.
  void set_answer(std::string raw);
  // Thread-safe. Runs on the stand-in's thread after a request is read, before it is
  // answered.
  void set_on_request(std::function<void()> hook);
  // Thread-safe. Every request read so far, oldest first.
  std::vector<SeenRequest> requests() const;

 private:
  struct Server;  // The Asio objects, kept out of the test files.

  void run();  // Body of the thread.

  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  mutable std::mutex mutex_;
  std::string answer_;                // Guarded by mutex_.
  std::function<void()> on_request_;  // Guarded by mutex_.
  std::vector<SeenRequest> seen_;     // Guarded by mutex_.
  std::atomic<bool> stopping_{false};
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

}  // namespace morvel_setlist_app_lib::testing_support
