// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/tests/local_bridge.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "test_support/eventually.h"

namespace morvel_browser_bridge::server::local::testing {
namespace {

namespace bj = boost::json;
using morvel_base::Result;

// Runs a bridge in the test process and gives tests an HTTP client for its local server. The
// constructor builds a config with an installed bundle, lets the test alter it, saves it and
// starts the service with a handler that answers from memory and records requests. Requests leave
// through curl or a plain socket, and parse_http splits the reply text into status, headers and
// body. The handler's record and its profile callback share one mutex, because the test thread
// touches them while the server runs. Request helpers take the address through port(), which waits
// until the server serves.
constexpr std::string_view kIssuer = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr std::string_view kPage = "<!doctype html><title>Diredadi</title>";

}  // namespace

std::optional<Asset> LocalHandler::local_asset(std::string_view path) const {
  note("asset " + std::string(path));
  if (!with_files) {
    return std::nullopt;
  }
  if (path == "/" || path == "/index.html") {
    return Asset{"text/html; charset=utf-8", std::string(kPage)};
  }
  if (path == "/app.js" || path == "/./index.html") {
    return Asset{"text/javascript", "export const app = 1;\n"};
  }
  if (path == "/core.wasm") {  // As large as the browser client's WebAssembly file.
    return Asset{"application/wasm", std::string(1'500'000, '\x61')};
  }
  // A line break inside the content type must not get into the head of an answer; LocalAssets
  // expects a 500 for this path.
  if (path == "/broken.txt") {
    return Asset{"text/plain\r\nx-injected: 1", "x"};
  }
  return std::nullopt;
}

Result<bj::value> LocalHandler::member_profile(const grants::Claims&,
                                               const local_access::LocalAccess&,
                                               const bj::value& body) {
  // note() locks mutex_ itself, and one thread cannot take a std::mutex twice, so this call stays
  // outside the block below.
  note("profile " + morvel_base::json::canonical_text(body));
  Profile profile;
  {
    // The callback is copied under the lock and called after its release. One that blocks, as the
    // test of a replaced session has it do, would otherwise hold up note(), seen() and
    // set_profile().
    const std::lock_guard held(mutex_);
    profile = profile_;
  }
  return profile ? profile(body) : Result<bj::value>(bj::value());
}

Result<bj::value> LocalHandler::member_profile_lan(const grants::Claims&,
                                                   const std::optional<local_access::LocalAccess>&,
                                                   const bj::value& body) {
  note("lan " + morvel_base::json::canonical_text(body));
  return bj::value({{"exchanged", true}});
}

Result<bj::value> LocalHandler::call(const grants::Claims& claims, std::string_view path,
                                     bj::value body, const std::optional<std::string>&) {
  return bj::value({{"path", path}, {"body", std::move(body)}, {"browser", claims.browser}});
}

void LocalHandler::set_profile(Profile profile) {
  const std::lock_guard held(mutex_);
  profile_ = std::move(profile);
}

std::vector<std::string> LocalHandler::seen() const {
  const std::lock_guard held(mutex_);
  return seen_;
}

void LocalHandler::note(std::string line) const {
  const std::lock_guard held(mutex_);
  seen_.push_back(std::move(line));
}

std::vector<std::string> Http::all(const std::string& name) const {
  std::vector<std::string> values;
  const auto [begin, end] = headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    values.push_back(it->second);
  }
  return values;
}

std::string Http::one(const std::string& name) const {
  const std::vector<std::string> values = all(name);
  return values.size() == 1 ? values.front() : std::string();
}

// Skips interim heads, then reads the first final one and takes everything behind it as the body,
// without looking at Content-Length. Text without a complete head, such as the empty output of a
// failed curl, gives status 0 and no headers.
Http parse_http(const std::string& raw) {
  Http http;
  std::size_t start = 0;
  // Interim answers (100 Continue) come first; the last head is the answer's.
  for (;;) {
    const std::size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) {
      return http;
    }
    const std::string head = raw.substr(start, end - start);
    start = end + 4;
    if (head.rfind("HTTP/1.1 100", 0) == 0) {
      continue;
    }
    // In "HTTP/1.1 200 OK" the code stands at offset 9 and is three characters long.
    http.status = std::atoi(head.substr(9, 3).c_str());
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      // line points at the CRLF before a header, so the header's text starts two characters on and
      // is next - line - 2 long; the last header runs to the end of head.
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string text =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const std::size_t colon = text.find(':');
      if (colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = text.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        http.headers.emplace(std::move(name), std::move(value));
      }
      line = next;
    }
    http.body = raw.substr(start);
    return http;
  }
}

local_access::LocalClaims Tickets::claims(std::string_view id, std::string_view browser,
                                          std::uint64_t expires) const {
  local_access::LocalClaims c;
  c.id = std::string(id);
  c.browser = std::string(browser);
  c.service = service;
  c.member = service == "mix" ? "Varnel" : "library";
  c.writable = service == "mix";
  c.namespace_ = "band";
  c.issuer = issuer.id;
  // Kept from wrapping below zero: expires 5000 gives issued 1400, while expires 100 gives 0.
  c.issued = expires > 3600 ? expires - 3600 : 0;
  c.expires = expires;
  return c;
}

local_access::LocalAccess Tickets::ticket(const local_access::LocalClaims& claims) const {
  return morvel_browser_bridge::testing::ticket(pki, issuer.keyed, claims);
}

// pki_ is declared before tickets_, which keeps a reference to it, and service_ after both, so the
// service is destroyed first. What prepare changes comes before save() and Service::create(), so
// the bridge meets it at its first start.
LocalBridge::LocalBridge(std::string_view service, Prepare prepare, bool test_bind)
    : tickets_{pki_,
               {std::string(kIssuer),
                morvel_browser_bridge::testing::ticket_issuer(
                    pki_, kIssuer, service, service == "mix" ? "admin" : "library")},
               std::string(service)},
      service_name_(service) {
  Config config;
  config.identity = morvel_browser_bridge::testing::installed_bridge(pki_, service);
  if (prepare) {
    prepare(config, folder_.path(), tickets_);
  }
  EXPECT_TRUE(save(state_path(), config).has_value());
  std::optional<boost::asio::ip::tcp::endpoint> bind;
  if (test_bind) {
    // Port 0 lets the system pick a free port, so several bridges can run side by side; port()
    // tells which one it was.
    bind = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  }
  auto made = Service::create(service, state_path(), handler_, bind);
  EXPECT_TRUE(made.has_value()) << made.error();
  service_ = std::move(*made);
}

std::uint16_t LocalBridge::port() {
  EXPECT_TRUE(morvel_test_support::eventually([&] { return inner().local_port.load() != 0; }));
  return inner().local_port.load();
}

// extra is pasted into the command unquoted, so callers bring their own shell quotes; path sits in
// single quotes and must hold none. -i puts the head into the output for parse_http.
Http LocalBridge::request(std::string_view method, std::string_view path,
                          const std::string& extra) {
  const std::string command = "curl -s -i --max-time 20 -X " + std::string(method) + " " + extra +
                              " 'http://" + host() + std::string(path) + "'";
  return parse_http(morvel_browser_bridge::testing::run(command).output);
}

// Reads until the server closes, so bytes should ask for that with Connection: close; otherwise
// the loop waits for as long as the connection is kept open.
Http LocalBridge::raw(const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, error);
  EXPECT_FALSE(error) << error.message();
  boost::asio::write(socket, boost::asio::buffer(bytes), error);
  std::string answer;
  char chunk[4096];
  for (;;) {
    const std::size_t read = socket.read_some(boost::asio::buffer(chunk), error);
    answer.append(chunk, read);
    if (error) {
      break;
    }
  }
  return parse_http(answer);
}

std::vector<Http> LocalBridge::pipelined(const std::vector<std::string>& requests) {
  std::string bytes;
  for (const std::string& request : requests) {
    bytes += request;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, error);
  EXPECT_FALSE(error) << error.message();
  // Written from a thread of its own: the server answers while it still reads.
  std::thread writer([&socket, &bytes] {
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(bytes), ignored);
  });
  std::string raw;
  char chunk[16384];
  for (;;) {
    const std::size_t read = socket.read_some(boost::asio::buffer(chunk), error);
    raw.append(chunk, read);
    if (error) {
      break;
    }
  }
  // The thread uses socket and bytes by reference, so it has to end before they go out of scope.
  writer.join();
  std::vector<Http> answers;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) {
      break;
    }
    Http head = parse_http(raw.substr(start, end + 4 - start));
    const std::string length = head.one("content-length");
    // The answers lie back to back, so Content-Length tells where the next one begins: a blank
    // line found at 100 and a length of 20 put it at 124.
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    head.body = raw.substr(end + 4, size);
    answers.push_back(std::move(head));
    start = end + 4 + size;
  }
  return answers;
}

Http LocalBridge::admit(const local_access::LocalAccess& ticket, std::string* token) {
  bj::object body;
  body["ticket"] = bj::parse(ticket.text());
  const std::filesystem::path file = folder_.path() / ("body-" + std::to_string(++bodies_));
  // The ticket goes through a file, which keeps its JSON out of the shell's quoting; the temporary
  // stream closes the file before curl opens it.
  std::ofstream(file) << morvel_base::json::record_text(body);
  Http answer =
      request("POST", "/local/session",
              "-H 'Origin: " + origin() + "' -H 'Content-Type: application/json' --data-binary @'" +
                  file.string() + "'");
  if (token != nullptr) {
    token->clear();
    const std::string cookie = answer.one("set-cookie");
    const std::size_t equals = cookie.find('=');
    // From name=abc; Path=/local this takes abc. An answer without a cookie leaves the token
    // empty.
    if (equals != std::string::npos) {
      *token = cookie.substr(equals + 1, cookie.find(';') - equals - 1);
    }
  }
  return answer;
}

std::string LocalBridge::cookie_name() const {
  return service_name_ == "setlist" ? "morvel_local_setlist_v1" : "morvel_local_v1";
}

std::string LocalBridge::cookie(std::string_view token) const {
  return "-H 'Cookie: " + cookie_name() + "=" + std::string(token) + "'";
}

}  // namespace morvel_browser_bridge::server::local::testing
