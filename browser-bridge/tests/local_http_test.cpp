// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's headers bring Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/bridge_workers.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_http/answers.h"
#include "browser-bridge/src/local_http/rate_bound.h"
#include "browser-bridge/src/local_http/routes.h"
#include "browser-bridge/src/local_http/store.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/local_bridge.h"
#include "browser-bridge/tests/process_memory.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;
using morvel_base::Result;
using morvel_browser_bridge::testing::memory_line;
using morvel_browser_bridge::testing::reset_peak;
using morvel_browser_bridge::testing::TestPki;
using testing::Http;
using testing::LocalBridge;

// Tests the bridge's local HTTP server, mostly from outside. A typical test starts a LocalBridge,
// has its issuer sign a ticket, trades the ticket at /local/session for a cookie, and then checks
// answers byte for byte, together with the store file and the handler's record of requests. The
// request guard, the session store, the cookie reader and the rate bound are also called directly,
// where a running server would hide the case. Refusals are told apart by their Dutch sentence, so
// changed wording breaks these tests. The two tests at the end run only when their environment
// variable is set.
constexpr std::string_view kBrowser = "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr std::string_view kTicketId = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
constexpr std::string_view kNotOwnPage = "Open de lokale Sorvane-pagina op deze brug";

// Reads the system clock itself, so a test that sets a ScopedWallClock takes its now from here
// first and fixes the clock to it, as AdmitAgainReplaceLogOut does.
std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Nothing is escaped, so a message with a quote or a backslash would not give valid JSON. The
// member order, error before ready, is that of the server's text, which is compared as a string.
std::string refusal(std::string_view message) {
  return R"({"error":")" + std::string(message) + R"(","ready":false})";
}

// one() gives an empty string for a header that is missing or sent twice, so these lines demand
// each header exactly once.
void expect_finished(const Http& answer) {
  EXPECT_EQ(answer.one("cache-control"), "no-store");
  EXPECT_EQ(answer.one("x-content-type-options"), "nosniff");
  EXPECT_EQ(answer.one("referrer-policy"), "no-referrer");
  EXPECT_EQ(answer.one("x-frame-options"), "DENY");
}

std::string read_text(const std::filesystem::path& path) {
  const Result<std::string> text = morvel_base::files::read_file(path, 8 * 1024 * 1024);
  return text.has_value() ? *text : std::string("<unreadable>");
}

// The session token of a ticket of `browser` admitted by `bridge`; empty when refused.
std::string token_for(LocalBridge& bridge, std::string_view id = kTicketId,
                      std::string_view browser = kBrowser) {
  const testing::Tickets& tickets = bridge.tickets();
  std::string token;
  const Http admitted =
      bridge.admit(tickets.ticket(tickets.claims(id, browser, wall_seconds() + 600)), &token);
  // Not an ASSERT, because the function returns a value; a caller that cannot go on without a
  // session checks the token for emptiness itself.
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  return token;
}

// --- The request guard, through the running server ---

TEST(LocalGuard, RefusesEveryHostAndOriginThatIsNotThisServersOwnPage) {
  LocalBridge bridge;
  const std::string host = bridge.host();
  const std::string origin = bridge.origin();
  // A ticket of the right shape with dummy members. The body is parsed before the guard runs, so a
  // malformed one would be answered with 400 or 422 and the missing Origin would not be noticed.
  const std::string ticket_body =
      R"(-H 'Content-Type: application/json' --data-binary '{"ticket":{"payload":"p",)"
      R"("signature":"s","certificate":"c","intermediate":"i"}}')";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    int status;
    std::string body;  // Empty: a 200 answer, not looked at here.
  };
  // Status takes a request without Origin, a new session does not. A given Origin must equal the
  // server's own text exactly: a trailing slash, capitals in the scheme or a second identical
  // header each give 403. In the case with a byte above 0x7E the shell's printf turns \200 into
  // the byte 0x80, which is why that header stands in double quotes; such a Host is called invalid
  // rather than not allowed.
  const std::vector<Case> cases = {
      {"status without Origin", "GET", "/local/status", "", 200, ""},
      {"status from its own page", "GET", "/local/status", "-H 'Origin: " + origin + "'", 200, ""},
      {"session without Origin", "POST", "/local/session", ticket_body, 403, refusal(kNotOwnPage)},
      {"Origin with a trailing slash", "GET", "/local/status", "-H 'Origin: " + origin + "/'", 403,
       refusal(kNotOwnPage)},
      {"Origin in capitals", "GET", "/local/status", "-H 'Origin: HTTP://" + host + "'", 403,
       refusal(kNotOwnPage)},
      {"two Origins", "GET", "/local/status",
       "-H 'Origin: " + origin + "' -H 'Origin: " + origin + "'", 403, refusal(kNotOwnPage)},
      {"host localhost", "GET", "/local/status",
       "-H 'Host: localhost:" + std::to_string(bridge.port()) + "'", 403,
       refusal("Lokaal brugadres niet toegestaan")},
      {"another port", "GET", "/local/status",
       "-H 'Host: 127.0.0.1:" + std::to_string(bridge.port() + 1) + "'", 403,
       refusal("Lokaal brugadres niet toegestaan")},
      {"a byte above 0x7E in Host", "GET", "/local/status",
       "-H \"Host: $(printf '127.0.0.1\\200'):" + std::to_string(bridge.port()) + "\"", 403,
       refusal("Lokaal brugadres ongeldig")},
      {"asset under a foreign Host", "GET", "/index.html", "-H 'Host: example.org'", 403,
       refusal("Lokaal brugadres niet toegestaan")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Http answer = bridge.request(c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.one("content-type"), "application/json");
    }
    expect_finished(answer);
  }
  // curl sends one Host only: two, and none, go as raw requests.
  for (const std::string& hosts : {"Host: " + host + "\r\nHost: " + host + "\r\n", std::string()}) {
    const Http answer =
        bridge.raw("GET /local/status HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n");
    // Two Host headers are treated as none, even though both are right, so both rounds expect the
    // same sentence.
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, refusal("Lokaal brugadres ontbreekt"));
    expect_finished(answer);
  }
  // The HTTP parser refuses a DEL in a header value before any route runs.
  const Http del = bridge.raw("GET /local/status HTTP/1.1\r\nHost: 127.0.0.1\x7f:" +
                              std::to_string(bridge.port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(del.status, 400);
  EXPECT_TRUE(del.all("cache-control").empty());
  // The framework's own refusal carries none of them.
  const Http put = bridge.request("PUT", "/local/status");
  EXPECT_EQ(put.status, 405);
  EXPECT_TRUE(put.all("cache-control").empty());
  EXPECT_TRUE(put.all("x-frame-options").empty());
  // A request that the guard refuses never reaches the bridge handler.
  for (const std::string& seen : bridge.handler().seen()) {
    // The case under a foreign Host is the sole request for /index.html in this test, so its path
    // in the record would mean that the guard ran too late.
    EXPECT_NE(seen, "asset /index.html");
  }
}

// The host names a bridge without a test bind accepts, and the states it refuses in, on a
// bridge record of its own (no server: the guard reads the serving port it is given).
TEST(LocalGuard, AcceptsTheBridgesOwnNamesAndAddressesOnly) {
  const TestPki pki;
  const morvel_test_support::TempFolder folder("local-guard");
  Config config;
  config.identity = morvel_browser_bridge::testing::installed_bridge(pki, "setlist");
  const std::string name = protocol::host_name(config.identity.id, "setlist");
  const auto handler = std::make_shared<testing::LocalHandler>();
  // Each further record differs from lan in one point. The port is set by hand, since no server
  // runs here: guard() compares the Host with local_port, not with the port of the bind, which is
  // 0 for test_bind.
  const auto record = [&](std::optional<boost::asio::ip::tcp::endpoint> bind, Config state) {
    auto made = std::make_unique<Inner>(folder.path() / "browser-bridge.json", bind, handler,
                                        std::move(state), true, Store{});
    made->local_port.store(17775);
    return made;
  };
  const auto lan = record(std::nullopt, config);
  const auto test_bind =
      record(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), config);
  Config off = config;
  off.enabled = false;
  const auto switched_off = record(std::nullopt, off);
  Config bare = config;
  bare.identity.bundle.reset();
  const auto without_bundle = record(std::nullopt, bare);
  const auto unserved = record(std::nullopt, config);
  unserved->local_port.store(0);
  const auto asleep = record(std::nullopt, config);
  asleep->sleeping.store(true);
  std::string upper = name;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  struct Case {
    std::string name;
    Inner* inner;
    std::optional<std::string> host;
    std::string refusal;  // Empty: accepted.
  };
  const std::vector<Case> cases = {
      {"the bridge's host name", lan.get(), name + ":17775", ""},
      {"a loopback interface", lan.get(), "127.0.0.1:17775", ""},
      {"the host name, another port", lan.get(), name + ":17774",
       "Lokaal brugadres niet toegestaan"},
      {"the host name of another service", lan.get(),
       protocol::host_name(config.identity.id, "mix") + ":17775",
       "Lokaal brugadres niet toegestaan"},
      {"the host name with a trailing dot", lan.get(), name + ".:17775",
       "Lokaal brugadres niet toegestaan"},
      {"the host name in capitals", lan.get(), upper + ":17775",
       "Lokaal brugadres niet toegestaan"},
      {"a public address", lan.get(), "8.8.8.8:17775", "Lokaal brugadres niet toegestaan"},
      {"no port", lan.get(), "127.0.0.1", "Lokaal brugadres niet toegestaan"},
      {"the host name under a test bind", test_bind.get(), name + ":17775",
       "Lokaal brugadres niet toegestaan"},
      {"127.0.0.1 under a test bind", test_bind.get(), "127.0.0.1:17775", ""},
      {"no Host", lan.get(), std::nullopt, "Lokaal brugadres ontbreekt"},
      {"not serving", unserved.get(), "127.0.0.1:17775", "Lokaal brugadres ontbreekt"},
      {"switched off", switched_off.get(), "127.0.0.1:17775", std::string(kClosed)},
      {"paused", asleep.get(), "127.0.0.1:17775", std::string(kClosed)},
      {"without a certificate", without_bundle.get(), "127.0.0.1:17775", std::string(kClosed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields headers;
    if (c.host.has_value()) {
      headers.insert(http::field::host, *c.host);
    }
    const Result<void> guarded = guard(*c.inner, headers, Origin::Optional);
    EXPECT_EQ(guarded.has_value() ? std::string() : guarded.error(), c.refusal);
  }
  // A bundle that expired closes the bridge as well.
  const morvel_base::clock::ScopedWallClock later(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(config.identity.bundle->expires_at + 1000)));
  // The same record accepted this Host above, so the refusal comes from the clock alone, now one
  // second past expires_at, which counts milliseconds.
  http::fields headers;
  headers.insert(http::field::host, "127.0.0.1:17775");
  EXPECT_EQ(guard(*lan, headers, Origin::Optional).error(), kClosed);
}

TEST(LocalAnswers, FinishReplacesTheAnswersOwnValues) {
  Answer answer{http::status::ok, 11};
  answer.set(http::field::cache_control, "max-age=3600");
  // set() leaves one field, insert() adds a second beside it. finish() has to remove both before
  // it puts its own value, or a cache could still act on an old one; hence the count below.
  answer.insert(http::field::cache_control, "public");
  answer.set("x-frame-options", "SAMEORIGIN");
  finish(answer);
  EXPECT_EQ(std::distance(answer.equal_range(http::field::cache_control).first,
                          answer.equal_range(http::field::cache_control).second),
            1);
  EXPECT_EQ(answer[http::field::cache_control], "no-store");
  EXPECT_EQ(answer["x-frame-options"], "DENY");
  const Answer refused = failure(503, "Brug niet ingericht");
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused.body(), refusal("Brug niet ingericht"));
  EXPECT_EQ(refused["referrer-policy"], "no-referrer");
}

// --- The session store ---

// A ticket-shaped store entry; its payload need not read (the load does not look into it).
std::string stored_ticket(std::string_view payload = "p") {
  return R"({"payload":")" + std::string(payload) +
         R"(","signature":"s","certificate":"c","intermediate":"i"})";
}

// A hash in hex gives a key in the form the store takes, 64 digits, and the same n gives the same
// key, so a test can name an entry again later.
std::string key_of(std::size_t n) {
  std::string hex = identity::hash(std::to_string(n));
  return hex;
}

// Writes the store's JSON by hand instead of through Store::text(), so a test can go past the
// limits. version is text, which allows 256 as easily as 1. store_text(1, 0) gives
// {"version":1,"sessions":{"KEY":TICKET},"used":{}}, and used entries are named issuer:0, issuer:1
// and so on.
std::string store_text(std::size_t sessions, std::size_t used, std::string_view version = "1") {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < sessions; ++i) {
    keys.push_back(key_of(i));
  }
  std::sort(keys.begin(), keys.end());
  std::string text = R"({"version":)" + std::string(version) + R"(,"sessions":{)";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += (i == 0 ? "\"" : ",\"") + keys[i] + "\":" + stored_ticket();
  }
  text += R"(},"used":{)";
  for (std::size_t i = 0; i < used; ++i) {
    text += (i == 0 ? "\"" : ",\"") + std::string("issuer:") + std::to_string(i) +
            R"(":{"expires":4000000000,"digest":")" + key_of(i) + "\"}";
  }
  return text + "}}";
}

TEST(LocalStore, RefusesEveryFileItCannotTakeWhole) {
  constexpr std::string_view kDamaged = "Lokale websessies beschadigd; origineel bewaard";
  constexpr std::string_view kInvalid = "Lokale websessies ongeldig; origineel bewaard";
  const std::string one_used =
      R"({"version":1,"sessions":{},"used":{"i:1":{"expires":5,"digest":"d"}}})";
  // Spaces after the last brace are legal JSON, so the padded file is still a valid store of
  // exactly kMaxStoreBytes, and the one further space in the next case is refused for its size
  // alone.
  std::string exact = store_text(1, 0);
  exact.append(kMaxStoreBytes - exact.size(), ' ');
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // Empty: read.
  };
  // Besides the byte limit there are two counts: at most 128 sessions, and at most 512 sessions
  // and used entries together, so 100 + 412 passes and 100 + 413 does not. A version of 2, a count
  // too high or a malformed key is called invalid; text that does not fit the expected members and
  // types is called damaged, and so is version 256. For the extra member in a used entry the last
  // three braces are cut off and put back behind the new member.
  const std::vector<Case> cases = {
      {"2,097,152 bytes", exact, ""},
      {"one byte more", exact + " ", "Lokale websessies te groot; origineel bewaard"},
      {"version 2", store_text(0, 0, "2"), std::string(kInvalid)},
      {"version 256", store_text(0, 0, "256"), std::string(kDamaged)},
      {"128 sessions", store_text(128, 0), ""},
      {"129 sessions", store_text(129, 0), std::string(kInvalid)},
      {"100 sessions and 412 used", store_text(100, 412), ""},
      {"100 sessions and 413 used", store_text(100, 413), std::string(kInvalid)},
      {"a 63-character key",
       R"({"version":1,"sessions":{")" + key_of(0).substr(1) + "\":" + stored_ticket() +
           R"(},"used":{}})",
       std::string(kInvalid)},
      {"a key with g",
       R"({"version":1,"sessions":{"g)" + key_of(0).substr(1) + "\":" + stored_ticket() +
           R"(},"used":{}})",
       std::string(kInvalid)},
      {"an upper-case key",
       R"({"version":1,"sessions":{"ABCDEF)" + key_of(0).substr(6) + "\":" + stored_ticket() +
           R"(},"used":{}})",
       ""},
      {"an extra member", R"({"version":1,"sessions":{},"used":{},"extra":1})",
       std::string(kDamaged)},
      {"an extra member in a used entry", one_used.substr(0, one_used.size() - 3) + R"(,"x":1}}})",
       std::string(kDamaged)},
      {"an extra member in a ticket",
       R"({"version":1,"sessions":{")" + key_of(0) +
           R"(":{"payload":"p","signature":"s","certificate":"c","intermediate":"i","x":"y"}},)"
           R"("used":{}})",
       std::string(kDamaged)},
      {"a used entry without digest", R"({"version":1,"sessions":{},"used":{"i:1":{"expires":5}}})",
       std::string(kDamaged)},
      {"a negative expiry",
       R"({"version":1,"sessions":{},"used":{"i:1":{"expires":-5,"digest":"d"}}})",
       std::string(kDamaged)},
      {"a fractional expiry",
       R"({"version":1,"sessions":{},"used":{"i:1":{"expires":5.5,"digest":"d"}}})",
       std::string(kDamaged)},
      {"a ticket member not a string",
       R"({"version":1,"sessions":{")" + key_of(0) +
           R"(":{"payload":1,"signature":"s","certificate":"c","intermediate":"i"}},"used":{}})",
       std::string(kDamaged)},
      {"a repeated member", R"({"version":1,"version":1,"sessions":{},"used":{}})",
       std::string(kDamaged)},
      {"the store as an array", R"([1,{},{}])", std::string(kDamaged)},
      {"not JSON", "{", std::string(kDamaged)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is in place before the bridge starts, so the bridge meets it at its first load; the
    // call to Store::load below reads the same file again on its own.
    LocalBridge bridge("setlist",
                       [&](Config&, const std::filesystem::path& folder, const testing::Tickets&) {
                         std::ofstream(folder / "local-web.json", std::ios::binary) << c.text;
                       });
    const Result<Store> loaded = Store::load(bridge.store_file());
    EXPECT_EQ(loaded.has_value() ? std::string() : loaded.error(), c.refusal);
    if (c.refusal.empty()) {
      continue;
    }
    // The bridge keeps the failure: the server stays off, the status says why, and the
    // file keeps its bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // After the wait above, port 0 means that no server came up. Something that must not happen
    // cannot be polled for, so the test sleeps a fixed time.
    EXPECT_EQ(bridge.inner().local_port.load(), 0);
    const Result<bj::value> status = bridge.service().api("bridge/status", {});
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->at("local_error"), bj::value(c.refusal));
    EXPECT_FALSE(status->as_object().contains("local_url"));
    // The whole text is compared, padding and errors included: a load that wrote the file back in
    // a tidier form would fail here.
    EXPECT_EQ(read_text(bridge.store_file()), c.text);
  }
}

// Only a missing file is a fresh start; one that cannot be read is kept as it is.
TEST(LocalStore, TakesOnlyAMissingFileForAnEmptyStore) {
  LocalBridge missing;
  const Result<Store> empty = Store::load(missing.store_file());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->sessions.empty() && empty->used.empty());
  EXPECT_EQ(empty->version, 1);
  // Waits until the server serves, so the next check shows that even a started server leaves an
  // empty store unwritten.
  missing.port();
  EXPECT_FALSE(std::filesystem::exists(missing.store_file()));

  // A directory under the store's name exists but cannot be read as a file. The entry inside it
  // shows afterwards that the directory was neither removed nor replaced.
  LocalBridge unreadable("setlist",
                         [](Config&, const std::filesystem::path& folder, const testing::Tickets&) {
                           std::filesystem::create_directory(folder / "local-web.json");
                           std::ofstream(folder / "local-web.json" / "keep") << "x";
                         });
  const Result<Store> refused = Store::load(unreadable.store_file());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Lokale websessies niet leesbaar; origineel bewaard");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(unreadable.inner().local_port.load(), 0);
  const Result<bj::value> status = unreadable.service().api("bridge/status", {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("local_error"), "Lokale websessies niet leesbaar; origineel bewaard");
  EXPECT_EQ(read_text(unreadable.store_file() / "keep"), "x");
}

// A file that opens but whose reading then fails (here: the process's own memory from
// address 0, which no read can give) has its own sentence; the file stays as it is.
TEST(LocalStore, AReadThatFailsAfterTheOpenHasItsOwnSentence) {
  LocalBridge failing(
      "setlist", [](Config&, const std::filesystem::path& folder, const testing::Tickets&) {
        std::filesystem::create_symlink("/proc/self/mem", folder / "local-web.json");
      });
  const Result<Store> refused = Store::load(failing.store_file());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Lokale websessies niet leesbaar");
  // Asked without a wait, so the load has to have happened, and its error be kept, by the time the
  // bridge's constructor returns.
  const Result<bj::value> status = failing.service().api("bridge/status", {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->at("local_error"), "Lokale websessies niet leesbaar");
  EXPECT_TRUE(std::filesystem::is_symlink(failing.store_file()));
}

TEST(LocalStore, WritesTheAdmittedTicketOwnerOnlyAndNeverThroughALink) {
  LocalBridge bridge("setlist",
                     [](Config&, const std::filesystem::path& folder, const testing::Tickets&) {
                       // A leftover temporary file that is a link to another file must be replaced,
                       // not written through.
                       std::ofstream(folder / "victim") << "untouched";
                       std::filesystem::create_symlink(folder / "victim", folder / "local-web.tmp");
                     });
  const testing::Tickets& tickets = bridge.tickets();
  const local_access::LocalAccess ticket =
      tickets.ticket(tickets.claims(kTicketId, kBrowser, wall_seconds() + 3600));
  std::string token;
  ASSERT_EQ(bridge.admit(ticket, &token).status, 200);
  // The store is keyed by the hash of the token, so the file does not hold the cookie value that a
  // browser sends.
  const std::string key = identity::hash(token);
  EXPECT_EQ(read_text(bridge.store_file()),
            R"({"version":1,"sessions":{")" + key + "\":" + ticket.text() + R"(},"used":{}})");
  struct stat file {};
  // lstat does not follow a link, so a store file that had itself become a link would show the
  // link's own mode and fail.
  ASSERT_EQ(::lstat(bridge.store_file().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(bridge.folder() / "victim"), "untouched");
  // symlink_status sees the link itself, where a plain exists() would follow it and call a
  // dangling link absent.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(bridge.folder() / "local-web.tmp")));
  const Result<Store> loaded = Store::load(bridge.store_file());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->text(), read_text(bridge.store_file()));
}

TEST(LocalStore, TakesTheOneWellFormedCookieOfItsName) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  const std::string name(kSetlistCookie);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::optional<std::string> key;
  };
  // The digits are hashed as they were sent: upper case is accepted and gives another key than
  // lower case. A cookie that occurs twice counts as none, even with equal values, and a second
  // header with a byte outside visible ASCII makes the well-formed cookie beside it count for
  // nothing.
  const std::vector<Case> cases = {
      {"after an unrelated cookie", {"theme=dark; " + name + "=" + hex}, identity::hash(hex)},
      {"upper-case digits", {name + "=" + upper}, identity::hash(upper)},
      {"twice in one header", {name + "=" + hex + "; " + name + "=" + hex}, std::nullopt},
      {"twice in two headers", {name + "=" + hex, name + "=" + hex}, std::nullopt},
      {"spaces around =", {name + " = " + hex}, std::nullopt},
      {"63 digits", {name + "=" + hex.substr(1)}, std::nullopt},
      {"a g among the digits", {name + "=g" + hex.substr(1)}, std::nullopt},
      {"the mixer's name", {std::string(kOtherCookie) + "=" + hex}, std::nullopt},
      {"another header not visible ASCII", {name + "=" + hex, "x=\x80"}, std::nullopt},
      {"no cookie", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields headers;
    for (const std::string& value : c.headers) {
      headers.insert(http::field::cookie, value);
    }
    EXPECT_EQ(cookie_hash(headers, name), c.key);
  }
  EXPECT_EQ(cookie_name_for("setlist"), "morvel_local_setlist_v1");
  EXPECT_EQ(cookie_name_for("mix"), "morvel_local_v1");
}

TEST(LocalStore, PruneDropsWhatHasExpiredOrDoesNotRead) {
  Store store;
  store.used["a:1"] = Used{100, "d"};
  store.used["a:2"] = Used{101, "d"};
  local_access::LocalClaims claims;
  claims.id = "x";
  claims.expires = 100;
  // The payload is real, the other three members are dummies: prune() goes by the expiry in the
  // payload and does not check the signature.
  store.sessions[key_of(1)] = local_access::LocalAccess{
      morvel_browser_bridge::testing::ticket_payload(claims), "s", "c", "i"};
  claims.expires = 101;
  store.sessions[key_of(2)] = local_access::LocalAccess{
      morvel_browser_bridge::testing::ticket_payload(claims), "s", "c", "i"};
  store.sessions[key_of(3)] = local_access::LocalAccess{"not json", "s", "c", "i"};
  Store pruned = store.clone();
  // At time 100 what expires at 100 is already gone and what expires at 101 stays, for used
  // entries and sessions alike. The session whose payload is not JSON has no readable expiry and
  // goes as well.
  pruned.prune(100);
  EXPECT_EQ(pruned.used.size(), 1u);
  EXPECT_TRUE(pruned.used.contains("a:2"));
  EXPECT_EQ(pruned.sessions.size(), 1u);
  EXPECT_TRUE(pruned.sessions.contains(key_of(2)));
  EXPECT_EQ(store.sessions.size(), 3u);  // The clone was pruned, not its original.
}

// --- Sessions: admission and logout ---

ino_t inode_of(const std::filesystem::path& path) {
  // The store is written by putting a new file in place of the old one, which gives a new inode.
  // Equal numbers before and after therefore mean that nothing was written; 0 stands for a file
  // that cannot be looked up.
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 ? file.st_ino : 0;
}

identity::Identity bridge_identity(LocalBridge& bridge) {
  const Result<Config> config = copy_config(bridge.inner());
  EXPECT_TRUE(config.has_value());
  return config.has_value() ? config->identity : identity::Identity{};
}

TEST(LocalSessions, AdmitAgainReplaceLogOut) {
  LocalBridge bridge;
  const std::uint64_t now = wall_seconds();
  // With the clock standing still the answer's Max-Age is exactly 90, the whole remaining life of
  // the ticket; on a running clock it could be 89.
  const morvel_base::clock::ScopedWallClock fixed{
      std::chrono::system_clock::time_point(std::chrono::seconds(now))};
  const testing::Tickets& tickets = bridge.tickets();
  const local_access::LocalAccess first =
      tickets.ticket(tickets.claims(kTicketId, kBrowser, now + 90));

  const Http admitted = bridge.admit(first);
  ASSERT_EQ(admitted.status, 200) << admitted.body;
  // The token follows from the bridge's identity and the ticket, so the test can compute it, and
  // the same ticket gives the same cookie again although the store holds just the token's hash.
  const std::string token = session_token(bridge_identity(bridge), first);
  EXPECT_EQ(admitted.one("set-cookie"), "morvel_local_setlist_v1=" + token +
                                            "; Path=/local; HttpOnly; SameSite=Strict; Max-Age=90");
  // The ticket of a setlist bridge names the member library, yet the answer says null and not
  // writable; the mixer bridge, tested further on, reports its member by name.
  EXPECT_EQ(
      admitted.body,
      R"({"authenticated":true,"member":null,"ready":true,"service":"setlist","writable":false})");
  expect_finished(admitted);
  const ino_t written = inode_of(bridge.store_file());

  // The same ticket again: the same cookie, and nothing written.
  std::string again;
  ASSERT_EQ(bridge.admit(first, &again).status, 200);
  EXPECT_EQ(again, token);
  EXPECT_EQ(inode_of(bridge.store_file()), written);
  const Http status = bridge.request("GET", "/local/status", bridge.cookie(token));
  EXPECT_EQ(bj::parse(status.body).at("authenticated"), true);
  EXPECT_EQ(bj::parse(status.body).at("member"), nullptr);

  // The browser's second ticket replaces its first session.
  const local_access::LocalAccess second =
      tickets.ticket(tickets.claims("5d6e7f80-9a1b-4c2d-8e3f-405162738495", kBrowser, now + 600));
  std::string renewed;
  ASSERT_EQ(bridge.admit(second, &renewed).status, 200);
  // The two tickets share the browser but not the id. The second admission takes the place of the
  // browser's session, so the first cookie is void from here on, although its ticket has not
  // expired.
  EXPECT_NE(renewed, token);
  EXPECT_EQ(bj::parse(bridge.request("GET", "/local/status", bridge.cookie(token)).body)
                .at("authenticated"),
            false);
  // Status merely reports false for a dead cookie; a route that needs a session refuses it with
  // 401.
  const Http old = bridge.request("GET", "/local/member-profile",
                                  bridge.cookie(token) + " -H 'Origin: " + bridge.origin() + "'");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, refusal("Lokale websessie ontbreekt"));

  // Logging out keeps that ticket from coming back.
  const Http out = bridge.request("POST", "/local/logout",
                                  bridge.cookie(renewed) + " -H 'Origin: " + bridge.origin() + "'");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"authenticated":false,"ready":true})");
  EXPECT_EQ(out.one("set-cookie"),
            "morvel_local_setlist_v1=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0");
  // The same ticket, not yet expired, is now refused because the logout recorded it under used.
  const Http refused = bridge.admit(second);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, refusal("Dit lokale ticket is uitgelogd; meld opnieuw online aan"));
  EXPECT_TRUE(refused.all("set-cookie").empty());
  // The entry is named by issuer id and ticket id, and holds the ticket's own expiry and the hash
  // of its payload. Once that time has come prune() drops it.
  EXPECT_EQ(
      read_text(bridge.store_file()),
      R"({"version":1,"sessions":{},"used":{")" + tickets.issuer.id +
          ":5d6e7f80-9a1b-4c2d-8e3f-405162738495\":{\"expires\":" + std::to_string(now + 600) +
          R"(,"digest":")" + identity::hash(second.payload) + "\"}}}");

  // A logout without a cookie writes nothing.
  const ino_t before = inode_of(bridge.store_file());
  const Http bare = bridge.request("POST", "/local/logout", "-H 'Origin: " + bridge.origin() + "'");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(inode_of(bridge.store_file()), before);
}

// A stranger's logouts with cookies nobody holds cost the store no write at all.
TEST(LocalSessions, LogoutsWithMadeUpCookiesLeaveTheFileAlone) {
  LocalBridge bridge;
  const testing::Tickets& tickets = bridge.tickets();
  std::string token;
  ASSERT_EQ(
      bridge
          .admit(tickets.ticket(tickets.claims(kTicketId, kBrowser, wall_seconds() + 600)), &token)
          .status,
      200);
  struct stat before {};
  ASSERT_EQ(::stat(bridge.store_file().c_str(), &before), 0);
  const std::string contents = read_text(bridge.store_file());
  constexpr int kLogouts = 1'000;
  std::vector<std::string> requests;
  for (int i = 0; i < kLogouts; ++i) {
    // Two UUIDs without their hyphens are 32 + 32 = 64 hex digits. Such a cookie has the right
    // form and gets as far as the lookup of the session, where one of another length would be
    // dropped while it was read.
    std::string made_up = morvel_base::uuid::new_v4() + morvel_base::uuid::new_v4();
    std::erase(made_up, '-');
    // Content-Length: 0 marks where each request ends on the shared connection. The last one asks
    // for the close, without which pipelined() would go on reading.
    requests.push_back("POST /local/logout HTTP/1.1\r\nHost: " + bridge.host() +
                       "\r\nOrigin: " + bridge.origin() + "\r\nCookie: " + bridge.cookie_name() +
                       "=" + made_up + "\r\nContent-Length: 0\r\n" +
                       (i + 1 == kLogouts ? "Connection: close\r\n" : "") + "\r\n");
  }
  const std::vector<Http> answers = bridge.pipelined(requests);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kLogouts));
  for (const Http& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  struct stat after {};
  ASSERT_EQ(::stat(bridge.store_file().c_str(), &after), 0);
  // Inode and modification time together catch both ways of writing: a file put in the old one's
  // place and a file rewritten where it stands, even with the same contents.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(bridge.store_file()), contents);
  EXPECT_EQ(bj::parse(bridge.request("GET", "/local/status", bridge.cookie(token)).body)
                .at("authenticated"),
            true);

  // The session's own cookie logs out and writes.
  const Http out = bridge.request("POST", "/local/logout",
                                  bridge.cookie(token) + " -H 'Origin: " + bridge.origin() + "'");
  EXPECT_EQ(out.status, 200);
  // The counter-check: a logout that does end a session changes the inode, so the comparison above
  // would have shown a write.
  EXPECT_NE(inode_of(bridge.store_file()), before.st_ino);
  EXPECT_EQ(bj::parse(bridge.request("GET", "/local/status", bridge.cookie(token)).body)
                .at("authenticated"),
            false);
}

TEST(LocalSessions, RefusesAFullStoreARevokedTicketAndABrokenBody) {
  const std::uint64_t now = wall_seconds();
  const std::string revoked_id = "6e7f8091-a2b3-4c4d-9e5f-60718293a4b5";
  std::string stored_token;
  // The store is filled before the start, which spares 128 sign-ins over HTTP. Each ticket has a
  // browser of its own and a key computed from the bridge's identity, so the sessions also work as
  // real ones; stored_token keeps the last for the check below.
  LocalBridge bridge("setlist", [&](Config& config, const std::filesystem::path& folder,
                                    const testing::Tickets& tickets) {
    Store store;
    for (int i = 0; i < 128; ++i) {
      const std::string browser = morvel_base::uuid::new_v4();
      const local_access::LocalAccess ticket =
          tickets.ticket(tickets.claims(morvel_base::uuid::new_v4(), browser, now + 3600));
      const std::string token = session_token(config.identity, ticket);
      store.sessions[session_key(token)] = ticket;
      stored_token = token;
    }
    std::ofstream(folder / "local-web.json") << store.text();
    // Put into the saved state, the revocation is known before its ticket is first presented.
    config.revoked.push_back(
        Revocation{revoked_id, tickets.issuer.id, now, "sig", "cert", "inter"});
  });
  const testing::Tickets& tickets = bridge.tickets();
  const std::string full_before = read_text(bridge.store_file());
  // The browser is a new one, so no old session of it makes room; the 129th is refused, and
  // nothing that is stored gives way to it.
  const Http full = bridge.admit(tickets.ticket(tickets.claims(kTicketId, kBrowser, now + 90)));
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body, refusal(kStoreFull));
  EXPECT_EQ(read_text(bridge.store_file()), full_before);
  EXPECT_EQ(bj::parse(bridge.request("GET", "/local/status", bridge.cookie(stored_token)).body)
                .at("authenticated"),
            true);
  // The store is still full, yet the answer names the revocation: that check comes before the one
  // for room.
  const Http revoked = bridge.admit(tickets.ticket(tickets.claims(revoked_id, kBrowser, now + 90)));
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(revoked.body, refusal("Lokale webtoegang ingetrokken"));

  // The body is taken apart before the guard looks at the request, with plain refusals.
  struct Case {
    std::string name;
    std::string arguments;
    int status;
  };
  const std::string own = "-H 'Origin: " + bridge.origin() + "' ";
  // The order shows in the third case: a foreign Host would be 403, but the broken JSON is met
  // first and gives 400. Well-formed JSON of the wrong shape, with a member too many or too few,
  // is 422. The long body, at over 40,000 bytes, passes the limit of 32,768 and is refused with
  // 413.
  const std::vector<Case> cases = {
      {"no JSON content type", own + "--data-binary '{\"ticket\":{}}'", 415},
      {"malformed JSON", own + "-H 'Content-Type: application/json' --data-binary '{'", 400},
      {"malformed JSON and a foreign Host",
       "-H 'Host: example.org' -H 'Content-Type: application/json' --data-binary '{'", 400},
      {"a second member",
       own + "-H 'Content-Type: application/json' --data-binary "
             "'{\"ticket\":{\"payload\":\"p\",\"signature\":\"s\",\"certificate\":\"c\","
             "\"intermediate\":\"i\"},\"more\":1}'",
       422},
      {"a ticket of three members",
       own + "-H 'Content-Type: application/json' --data-binary "
             "'{\"ticket\":{\"payload\":\"p\",\"signature\":\"s\",\"certificate\":\"c\"}}'",
       422},
      {"a body over 32,768 bytes",
       own + "-H 'Content-Type: application/json' --data-binary '{\"ticket\":\"" +
           std::string(40'000, 'x') + "\"}'",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Http answer = bridge.request("POST", "/local/session", c.arguments);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.all("x-frame-options").empty());
  }
}

TEST(LocalSessions, TheMixerBridgeHasItsOwnCookieAndPort) {
  struct Row {
    std::string service;
    std::string cookie;
    std::uint64_t port;
    std::string body;
  };
  // Tickets::claims() makes a mix ticket writable for Varnel and any other read-only for library;
  // the answer to the latter shows member null.
  const std::vector<Row> rows = {
      {"setlist", "morvel_local_setlist_v1", 17775,
       R"({"authenticated":true,"member":null,"ready":true,"service":"setlist","writable":false})"},
      {"mix", "morvel_local_v1", 17774,
       R"({"authenticated":true,"member":"Varnel","ready":true,"service":"mix","writable":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    LocalBridge bridge(row.service);
    const testing::Tickets& tickets = bridge.tickets();
    const Http admitted =
        bridge.admit(tickets.ticket(tickets.claims(kTicketId, kBrowser, wall_seconds() + 600)));
    ASSERT_EQ(admitted.status, 200) << admitted.body;
    EXPECT_EQ(admitted.body, row.body);
    EXPECT_TRUE(admitted.one("set-cookie").starts_with(row.cookie + "="));
    // The certificate request names the fixed port of the service, whatever the test bind.
    const Result<bj::value> request = bridge.service().api("bridge/certificate-request", {});
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->at("local_http_port").to_number<std::uint64_t>(), row.port);
    EXPECT_TRUE(request->at("lan_ipv4").is_array());
  }
}

// --- Discovery and status ---

std::string base64_of(std::string_view bytes) { return morvel_base::base64::encode(bytes); }

TEST(LocalDiscovery, SignsItsIdentityForThePagesOfTheServiceOrigin) {
  LocalBridge bridge;
  // The nonce is in capitals and has to come back unchanged, so the server may check its form but
  // not rewrite it.
  const std::string nonce = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string service_origin = "-H 'Origin: https://app.morvel.nl'";
  const std::uint64_t before = wall_seconds();
  const Http answer = bridge.request("GET", "/local/discover?nonce=" + nonce, service_origin);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.one("access-control-allow-origin"), "https://app.morvel.nl");
  EXPECT_EQ(answer.one("vary"), "Origin");
  expect_finished(answer);
  const bj::object body = bj::parse(answer.body).as_object();
  // Exactly payload and signature. The payload travels as a string, not as an object, so the
  // signature covers the very text the page receives.
  ASSERT_EQ(body.size(), 2u);
  const std::string payload(body.at("payload").as_string());
  const bj::object fields = bj::parse(payload).as_object();
  EXPECT_EQ(payload, morvel_base::json::canonical_text(fields));
  std::vector<std::string> keys;
  for (const auto& [key, value] : fields) {
    keys.emplace_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "issued", "namespace", "nonce", "protocol",
                                            "public_key", "root", "service"}));
  const identity::Identity identity = bridge_identity(bridge);
  EXPECT_EQ(fields.at("nonce"), bj::value(nonce));
  EXPECT_EQ(fields.at("id"), bj::value(identity.id));
  EXPECT_EQ(fields.at("protocol"), "morvel-local-discovery-1");
  EXPECT_EQ(fields.at("root"), bj::value(identity.bundle->root_hash));
  EXPECT_EQ(fields.at("namespace"), "band");
  EXPECT_EQ(fields.at("service"), "setlist");
  // The server read its clock between the two readings of this test, so issued has to lie between
  // them, ends included.
  const std::uint64_t issued = fields.at("issued").to_number<std::uint64_t>();
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, wall_seconds());
  // The signature holds for the key in the payload, checked as a browser checks it: Web
  // Crypto's raw point is the SPKI's last 65 bytes.
  const std::optional<std::vector<std::uint8_t>> spki =
      morvel_base::base64::decode(fields.at("public_key").as_string());
  ASSERT_TRUE(spki.has_value());
  // A P-256 key in SPKI form is 26 bytes of header and a point of 65: the byte 0x04 and two
  // coordinates of 32. 26 + 65 = 91.
  ASSERT_EQ(spki->size(), 91u);
  const std::string point(spki->end() - 65, spki->end());
  // One zero byte divides label and payload. It is built with std::string(1, '\0') because a plain
  // literal "\0" would end at once and add nothing.
  const std::string message =
      std::string(protocol::kLocalDiscoveryLabel) + std::string(1, '\0') + payload;
  const std::string signature(body.at("signature").as_string());
  // 64 bytes make 88 Base64 characters, padding included: Web Crypto takes a P-256 signature as
  // two 32-byte numbers side by side, not in DER.
  EXPECT_EQ(signature.size(), 88u);
  // A script under Node does the check, apart from the bridge's own code, so an error made alike
  // in signing and checking cannot hide.
  const auto verify = [&](const std::string& signed_message) {
    return morvel_browser_bridge::testing::run(
               std::string(MORVEL_NODE_PROGRAM) + " " + MORVEL_WEBCRYPTO_SCRIPT + " verify " +
               base64_of(point) + " " + base64_of(signed_message) + " " + signature)
        .output;
  };
  EXPECT_EQ(verify(message), "valid");
  EXPECT_EQ(verify(payload), "invalid");  // The label is part of what is signed.

  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    int status;
  };
  const std::string good = "/local/discover?nonce=" + nonce;
  // Discovery is for the service origin: not even the server's own page gets an answer. A nonce
  // must have its hyphens and no braces. These refusals are 403 with the route's sentence, and a
  // foreign Host is named as such; a query other than one single nonce gives a plain 400 without
  // the finishing headers.
  const std::vector<Case> cases = {
      {"no Origin", good, "", 403},
      {"two Origins", good, service_origin + " " + service_origin, 403},
      {"the origin with a slash", good, "-H 'Origin: https://app.morvel.nl/'", 403},
      {"this server's own page", good, "-H 'Origin: " + bridge.origin() + "'", 403},
      {"a nonce without hyphens", "/local/discover?nonce=0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
       service_origin, 403},
      {"a nonce in braces", "/local/discover?nonce=%7B" + nonce + "%7D", service_origin, 403},
      {"a foreign Host", good, service_origin + " -H 'Host: example.org'", 403},
      {"no query", "/local/discover", service_origin, 400},
      {"a second key", good + "&x=1", service_origin, 400},
      {"the nonce twice", good + "&nonce=" + nonce, service_origin, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Http refused = bridge.request("GET", c.target, c.headers);
    EXPECT_EQ(refused.status, c.status);
    // Without this header a browser does not let the asking page read the refusal.
    EXPECT_TRUE(refused.all("access-control-allow-origin").empty());
    if (c.status == 403) {
      EXPECT_EQ(refused.body,
                refusal(c.name == "a foreign Host" ? "Lokaal brugadres niet toegestaan"
                                                   : "Lokale ontdekking niet toegestaan"));
      expect_finished(refused);
    } else {
      EXPECT_TRUE(refused.all("cache-control").empty());
    }
  }
}

// One stranger asking for signatures as fast as it can gets a few, then refusals.
TEST(LocalDiscovery, AStrangerHasOnlyAFewAnswersSignedASecond) {
  LocalBridge bridge;
  constexpr int kAsked = 200;
  std::vector<std::string> requests;
  for (int i = 0; i < kAsked; ++i) {
    requests.push_back("GET /local/discover?nonce=" + morvel_base::uuid::new_v4() +
                       " HTTP/1.1\r\nHost: " + bridge.host() +
                       "\r\nOrigin: https://app.morvel.nl\r\n" +
                       (i + 1 == kAsked ? "Connection: close\r\n" : "") + "\r\n");
  }
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Http> answers = bridge.pipelined(requests);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kAsked));
  int signed_answers = 0;
  for (const Http& answer : answers) {
    if (answer.status == 200) {
      ++signed_answers;
    } else {
      ASSERT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body, refusal("Lokale ontdekking niet toegestaan"));
    }
  }
  EXPECT_GE(signed_answers, 1);
  // A burst of 8 and 4 more a second; the cast rounds down, which the last 1 makes up for. In 0.5
  // s that allows 8 + 2 + 1 = 11 of the 200.
  EXPECT_LE(signed_answers, 8 + static_cast<int>(4 * seconds) + 1) << seconds << " s";
}

// Works with times handed in rather than with sleeps, so the counts are exact. Each source has a
// bucket, all of them share another, and take() needs a token from both.
TEST(LocalRateBound, EachSourceAndAllTogetherHaveTheirBuckets) {
  using Clock = RateBound::Clock;
  // A source holds 2 tokens and regains 1 a second; the shared bucket holds 3 and regains 10 a
  // second.
  RateBound bound({.per_source = {2, 1.0}, .overall = {3, 10.0}});
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(bound.take("a", start));
  EXPECT_TRUE(bound.take("a", start));
  EXPECT_FALSE(bound.take("a", start));  // Its own bucket is empty.
  // Passes because the refused third request of a cost the shared bucket nothing: 3 - 2 leaves
  // one.
  EXPECT_TRUE(bound.take("b", start));
  EXPECT_FALSE(bound.take("b", start));  // The overall one is.
  // One second on, a has 0 + 1 = 1 token. The shared bucket would gain 10 but is capped at 3.
  const Clock::time_point later = start + std::chrono::milliseconds(1'000);
  EXPECT_TRUE(bound.take("a", later));  // One token back a second.
  EXPECT_FALSE(bound.take("a", later));
  EXPECT_TRUE(bound.take("b", later));
  // b had 1 token left and regained 1, so both pass. Had its refusal by the shared bucket cost it
  // a token of its own, this one would fail.
  EXPECT_TRUE(bound.take("b", later));
  EXPECT_FALSE(bound.take("c", later));  // All three overall tokens of the second are taken.
}

TEST(LocalStatus, NamesTheBridgeAndTheBrowsersSession) {
  LocalBridge bridge("mix");
  const identity::Identity identity = bridge_identity(bridge);
  // The members are in alphabetical order, so the text is joined from pieces: member goes between
  // id and namespace, writable after service, and both are there only for a signed-in browser.
  // bridge and id carry the same value.
  const std::string tail = R"("namespace":"band","protocol":"morvel-local-browser-1",)" +
                           std::string(R"("ready":true,"root":")") + identity.bundle->root_hash +
                           R"(","service":"mix")";
  const std::string names = R"("bridge":")" + identity.id + R"(","id":")" + identity.id + "\",";
  const Http anonymous = bridge.request("GET", "/local/status");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.body, R"({"authenticated":false,)" + names + tail + "}");
  expect_finished(anonymous);
  const std::string token = token_for(bridge);
  ASSERT_FALSE(token.empty());
  const Http signed_in = bridge.request("GET", "/local/status", bridge.cookie(token));
  EXPECT_EQ(signed_in.body, R"({"authenticated":true,)" + names + R"("member":"Varnel",)" + tail +
                                R"(,"writable":true})");
}

// --- Member-profile routes and assets ---

// A signed-in browser of `bridge`: the curl arguments of its page with its cookie.
std::string signed_in(LocalBridge& bridge, std::string_view id = kTicketId,
                      std::string_view browser = kBrowser) {
  // With another id for the same browser a call replaces that browser's session, which
  // DropsTheAnswerOfASessionReplacedMeanwhile makes use of.
  return bridge.cookie(token_for(bridge, id, browser)) + " -H 'Origin: " + bridge.origin() + "'";
}

TEST(LocalMemberProfile, HandsTheRequestOnAndShapesTheHandlersAnswer) {
  LocalBridge bridge;
  const std::string page = signed_in(bridge);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string arguments;
    bj::value handler_answer;
    int status;
    std::string body;
    std::string handed_on;  // What the handler saw last; empty: not asked.
  };
  const std::string json = " -H 'Content-Type: application/json' --data-binary ";
  const std::filesystem::path large = bridge.folder() / "large.json";
  // 262,144 characters and the two quotes make 262,146 bytes, valid JSON that is refused for its
  // size. It goes by file, since Linux takes no single command argument over 128 KiB.
  std::ofstream(large) << "\"" << std::string(262'144, 'x') << "\"";
  // The handler answers with an object whose status and value the route turns into an HTTP answer.
  // Status 0 or none becomes 502, and a missing value becomes an error sentence under the given
  // status. Offline, the route joins the value's error and the cached profile and leaves the other
  // members out. If-Match is handed on for a PUT, not for a GET. Without an Origin the answer is
  // 403 though the cookie is bad too, so the Origin is looked at before the session.
  const std::vector<Case> cases = {
      {"a GET", "GET", "/local/member-profile", page,
       bj::parse(R"({"status":200,"value":{"name":"Kees"}})"), 200, R"({"name":"Kees"})",
       R"(profile {"method":"GET"})"},
      {"412 passed on", "PUT", "/local/member-profile",
       page + " -H 'If-Match: \"v1\"'" + json + "'{\"name\":\"Kees\"}'",
       bj::parse(R"({"status":412,"value":{"current":"v2"}})"), 412, R"({"current":"v2"})",
       R"(profile {"body":{"name":"Kees"},"if_match":"\"v1\"","method":"PUT"})"},
      {"a GET does not pass If-Match", "GET", "/local/member-profile",
       page + " -H 'If-Match: \"v1\"'", bj::parse(R"({"status":200,"value":{}})"), 200, "{}",
       R"(profile {"method":"GET"})"},
      {"offline", "GET", "/local/member-profile", page,
       bj::parse(R"({"status":503,"offline":true,"value":{"error":"Offline; opgeslagen rechten )"
                 R"(blijven behouden","other":1},"cached":{"name":"Kees"},"extra":2})"),
       503, R"({"cached":{"name":"Kees"},"error":"Offline; opgeslagen rechten blijven behouden"})",
       R"(profile {"method":"GET"})"},
      {"status 0", "GET", "/local/member-profile", page,
       bj::parse(R"({"status":0,"value":{"x":1}})"), 502, R"({"x":1})",
       R"(profile {"method":"GET"})"},
      {"no status", "GET", "/local/member-profile", page, bj::parse(R"({"value":{"x":1}})"), 502,
       R"({"x":1})", R"(profile {"method":"GET"})"},
      {"no value", "GET", "/local/member-profile", page, bj::parse(R"({"status":200})"), 200,
       R"({"error":"Online profielantwoord ontbreekt"})", R"(profile {"method":"GET"})"},
      {"a GET with a body",
       "GET",
       "/local/member-profile",
       page + json + "'{}'",
       {},
       400,
       refusal("GET bevat geen profielgegevens"),
       ""},
      {"a PUT that is not JSON",
       "PUT",
       "/local/member-profile",
       page + json + "'{'",
       {},
       400,
       refusal("Profielgegevens zijn ongeldig"),
       ""},
      {"If-Match above 0x7E",
       "PUT",
       "/local/member-profile",
       page + " -H \"If-Match: $(printf '\\200')\"" + json + "'{}'",
       {},
       400,
       refusal("If-Match is ongeldig"),
       ""},
      {"HEAD", "HEAD", "/local/member-profile", page + " -I", {}, 405, "", ""},
      {"no session",
       "GET",
       "/local/member-profile",
       "-H 'Origin: " + bridge.origin() + "'",
       {},
       401,
       refusal("Meld je eerst lokaal aan"),
       ""},
      {"no Origin",
       "GET",
       "/local/member-profile",
       bridge.cookie("x"),
       {},
       403,
       refusal(kNotOwnPage),
       ""},
      {"a LAN snapshot null",
       "POST",
       "/local/member-profile/lan",
       page + json + "'{\"snapshot\":null}'",
       {},
       200,
       R"({"exchanged":true})",
       R"(lan {"snapshot":null})"},
      {"a LAN snapshot that is an array",
       "POST",
       "/local/member-profile/lan",
       page + json + "'{\"snapshot\":[]}'",
       {},
       400,
       refusal("Profielsnapshot ongeldig"),
       ""},
      {"a LAN body with a second key",
       "POST",
       "/local/member-profile/lan",
       page + json + "'{\"snapshot\":{},\"ticket\":{}}'",
       {},
       400,
       refusal("Ongeldig profielbericht"),
       ""},
      {"a PUT over 262,144 bytes",
       "PUT",
       "/local/member-profile",
       page + json + "@'" + large.string() + "'",
       {},
       413,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record grows over the whole test, so each case compares with the length before it.
    const std::size_t asked = bridge.handler().seen().size();
    bridge.handler().set_profile(
        [answer = c.handler_answer](const bj::value&) -> Result<bj::value> { return answer; });
    const Http answer = bridge.request(c.method, c.path, c.arguments);
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    const std::vector<std::string> seen = bridge.handler().seen();
    if (c.handed_on.empty()) {
      // No new entry: the request was refused before the handler was called.
      EXPECT_EQ(seen.size(), asked);
    } else {
      ASSERT_EQ(seen.size(), asked + 1);
      EXPECT_EQ(seen.back(), c.handed_on);
    }
  }
  // An error from the handler itself, not an answer with a status: it becomes 502 with the
  // handler's sentence.
  bridge.handler().set_profile(
      [](const bj::value&) -> Result<bj::value> { return morvel_base::Error("Profiel offline"); });
  const Http sentence = bridge.request("GET", "/local/member-profile", page);
  EXPECT_EQ(sentence.status, 502);
  EXPECT_EQ(sentence.body, refusal("Profiel offline"));
}

// A new sign-in of the same browser while the handler works: its answer is not delivered.
TEST(LocalMemberProfile, DropsTheAnswerOfASessionReplacedMeanwhile) {
  LocalBridge bridge;
  const std::string page = signed_in(bridge);
  // The two flags set the order between the threads: the handler reports that it is at work, the
  // test replaces the session, and then the handler may answer.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  bridge.handler().set_profile([&](const bj::value&) -> Result<bj::value> {
    entered = true;
    // The wait has an end, so a test that fails before it sets release does not leave a server
    // thread waiting for good.
    morvel_test_support::eventually([&] { return release.load(); }, std::chrono::seconds(20));
    return bj::parse(R"({"status":200,"value":{"saved":true}})");
  });
  Http held;
  std::thread put([&] {
    held = bridge.request("PUT", "/local/member-profile",
                          page + " -H 'Content-Type: application/json' --data-binary '{}'");
  });
  ASSERT_TRUE(morvel_test_support::eventually([&] { return entered.load(); }));
  // Needs the server to admit a browser while the other request is still held by the handler.
  signed_in(bridge, "5d6e7f80-9a1b-4c2d-8e3f-405162738495");
  release = true;
  put.join();
  // The request had passed the session check when it came in. The 401 shows that the session is
  // checked again after the handler returns, though the handler has done its work by then.
  EXPECT_EQ(held.status, 401);
  EXPECT_EQ(held.body, refusal("Lokale websessie is vervangen of ingetrokken"));
}

TEST(LocalAssets, ServesTheClientsFilesAndRefusesOtherPaths) {
  LocalBridge bridge;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int status;
    std::string body;          // Exactly, also when empty.
    std::string content_type;  // Exactly.
    std::string asked;         // The path the handler was asked for; empty: not asked.
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string page = "<!doctype html><title>Diredadi</title>";
  const std::string json = "application/json";
  // A percent sign, a backslash or a segment of two dots is refused before the handler is asked,
  // and so is an unknown path under /local/. A single dot goes on as it came: the handler has a
  // file of its own under /./index.html, so a path tidied on the way would give the page instead.
  // The query is cut off before the handler sees the path. The backslash case sends two of them,
  // after C++ has halved the four.
  const std::vector<Case> cases = {
      {"the root", "GET", "/", 200, page, html, "/"},
      {"the page", "GET", "/index.html", 200, page, html, "/index.html"},
      {"a query string", "GET", "/index.html?v=2", 200, page, html, "/index.html"},
      {"HEAD", "HEAD", "/index.html", 200, "", html, "/index.html"},
      {"POST", "POST", "/index.html", 405, refusal("Gebruik GET"), json, ""},
      {"an unlisted path by POST", "POST", "/setlist", 405, refusal("Gebruik GET"), json, ""},
      {"under /local/", "GET", "/local/x", 404, refusal("Onbekend lokaal bestand"), json, ""},
      {"/local itself", "GET", "/local", 404, refusal("Lokaal bestand ontbreekt"), json, "/local"},
      {"a percent sign", "GET", "/app%2Ejs", 404, refusal("Onbekend lokaal bestand"), json, ""},
      {"a backslash", "GET", "/a\\\\app.js", 404, refusal("Onbekend lokaal bestand"), json, ""},
      {"a segment of two dots", "GET", "/a/../index.html", 404, refusal("Onbekend lokaal bestand"),
       json, ""},
      {"a segment of one dot", "GET", "/./index.html", 200, "export const app = 1;\n",
       "text/javascript", "/./index.html"},
      {"a content type with a line break", "GET", "/broken.txt", 500,
       refusal("Bestandstype ongeldig"), json, "/broken.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = bridge.handler().seen().size();
    // --path-as-is keeps curl from resolving the dot segments itself, which would hide those
    // cases. -I tells curl to expect no body; with the method alone it would wait for one.
    const Http answer = bridge.request(
        c.method, c.path, std::string(c.method == "HEAD" ? "-I " : "") + "--path-as-is");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.all("content-type"), std::vector<std::string>{c.content_type});
    // HEAD tells the length of what GET would carry.
    EXPECT_EQ(answer.one("content-length"),
              std::to_string(c.method == "HEAD" ? page.size() : c.body.size()));
    expect_finished(answer);
    const std::vector<std::string> seen = bridge.handler().seen();
    if (c.asked.empty()) {
      EXPECT_EQ(seen.size(), asked);
    } else {
      ASSERT_EQ(seen.size(), asked + 1);
      EXPECT_EQ(seen.back(), "asset " + c.asked);
    }
  }
}

// A thousand requests for the WebAssembly file (1.5 MB) whose answers are never read: each
// was built and queued at once before, 425 MB held for 30 s. The answers now take turns.
TEST(LocalAssets, AThousandUnreadAnswersOfTheWebAssemblyFileKeepMemoryBounded) {
  LocalBridge bridge;
  const std::uint16_t port = bridge.port();
  // One request before the measurement, so what the first use of the route costs is in the
  // baseline already.
  ASSERT_EQ(bridge.request("GET", "/core.wasm").status, 200);
  // 64 << 20 is 64 MiB, room for about 44 copies of the 1.5 MB file at one time, far fewer than
  // the thousand that are asked for.
  constexpr std::size_t kGrowthBound = morvel_browser_bridge::testing::sanitized_bound(64u << 20);
  // The order matters: the resident size is read first, then the peak is reset, so that VmHWM at
  // the end is the highest size since here.
  const std::size_t before = memory_line("VmRSS:");
  reset_peak();
  FILE* flood = ::popen((std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS +
                         "' unread " + std::to_string(port) + " 1000 /core.wasm 10")
                            .c_str(),
                        "r");
  ASSERT_NE(flood, nullptr);
  // While the unread answers wait, a new browser is served.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto asked = std::chrono::steady_clock::now();
  const Http status = bridge.request("GET", "/local/status");
  const auto took = std::chrono::steady_clock::now() - asked;
  char line[256] = {};
  const bool answered = std::fgets(line, sizeof line, flood) != nullptr;
  ::pclose(flood);
  ASSERT_TRUE(answered);
  const std::string text = std::string(line).substr(0, std::string(line).find('\n'));
  const bj::value result = bj::parse(text);
  // Without enough requests actually sent the memory bound would be met by doing little, so at
  // least half must have gone out.
  EXPECT_GE(result.at("sent").to_number<std::int64_t>(), 500) << text;
  // Served while they wait; how soon is a matter of the machine's load (a whole test run
  // beside it took 6 s once), so only a stall is refused here.
  if (!morvel_browser_bridge::testing::kSanitized) {
    EXPECT_EQ(status.status, 200);
    EXPECT_LT(took, std::chrono::seconds(15));
  }
  const std::size_t peak = memory_line("VmHWM:");
  EXPECT_LT(peak, before + kGrowthBound);
  // The sizes are unsigned: a peak under the baseline would wrap round in the subtraction, hence
  // the 0.
  std::cout << "[ figure   ] 1,000 unread answers (" << text << "): peak growth "
            << (peak > before ? (peak - before) >> 20 : 0) << " MiB, a new client served in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// --- The WebSocket route ---

// A client program whose standard output is read line by line.
class Child {
 public:
  // A failed popen leaves a null pointer, which line() answers with an empty string, so the test
  // fails on the missing line.
  explicit Child(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  // pclose waits for the program to exit. A client that still waits for something, such as a
  // release file, has to be let go before its Child goes out of scope.
  ~Child() {
    if (pipe_ != nullptr) {
      ::pclose(pipe_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line without its line feed; empty at the end.
  std::string line() {
    char buffer[65536];
    if (pipe_ == nullptr || std::fgets(buffer, sizeof buffer, pipe_) == nullptr) {
      return {};
    }
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

 private:
  FILE* pipe_;
};

std::string session_client(LocalBridge& bridge, const std::string& token) {
  // 2>&1 mixes the program's error output into the lines read, so its failure shows up in the
  // test's message instead of as silence.
  return std::string(MORVEL_SYSTEM_PYTHON) + " " + MORVEL_LOCAL_CLIENTS + " session " +
         std::to_string(bridge.port()) + " '" + bridge.cookie_name() + "=" + token + "' " +
         bridge.origin() + " 2>&1";
}

std::string upgrade_headers(std::string_view version = "13") {
  // The key is a fixed sample, as the tests that use it check refusals before the upgrade. The
  // string ends in a space, so callers can append more arguments.
  return "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: " +
         std::string(version) + "' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
}

// The browser signs in with its cookie, reaches ready with "auth-local", and is dropped at
// the next re-check once its session is gone: by logout, or by a revocation of its ticket.
TEST(LocalWebSocket, ReadyWithAuthLocalUntilTheSessionEnds) {
  LocalBridge bridge;
  const testing::Tickets& tickets = bridge.tickets();
  const identity::Identity identity = bridge_identity(bridge);
  for (const std::string ending : {"logout", "revocation"}) {
    SCOPED_TRACE(ending);
    // Fresh ids for each round: the ticket that the first round logs out could not be admitted
    // again.
    const std::string id = morvel_base::uuid::new_v4();
    const local_access::LocalAccess ticket =
        tickets.ticket(tickets.claims(id, morvel_base::uuid::new_v4(), wall_seconds() + 600));
    std::string token;
    ASSERT_EQ(bridge.admit(ticket, &token).status, 200);
    Child client(session_client(bridge, token));
    const bj::value challenge = bj::parse(client.line());
    EXPECT_EQ(challenge.at("protocol"), "morvel-local-browser-1");
    EXPECT_EQ(challenge.at("bridge"), bj::value(identity.id));
    const bj::value ready = bj::parse(client.line());
    EXPECT_EQ(ready.at("type"), "ready");
    EXPECT_EQ(ready.at("service"), "setlist");
    EXPECT_EQ(ready.at("member"), nullptr);
    EXPECT_EQ(ready.at("writable"), false);
    // The reply to a call for library/ping; LocalHandler::call() echoes the path, which shows that
    // the message got as far as the handler.
    const bj::value reply = bj::parse(client.line());
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("value").at("path"), "library/ping");
    EXPECT_EQ(reply.at("epoch"), ready.at("epoch"));  // The local client checks it.
    EXPECT_EQ(bridge.inner().clients.load(), 1u);
    if (ending == "logout") {
      ASSERT_EQ(bridge
                    .request("POST", "/local/logout",
                             bridge.cookie(token) + " -H 'Origin: " + bridge.origin() + "'")
                    .status,
                200);
    } else {
      const std::uint64_t at = wall_seconds();
      // The time is in the record and in the signed text, so both use the same at; a second
      // reading of the clock could differ and void the signature.
      Revocation revocation{id,
                            tickets.issuer.id,
                            at,
                            TestPki::sign(tickets.issuer.keyed.key,
                                          TestPki::revocation_text(tickets.issuer.id, id, at)),
                            tickets.issuer.keyed.certificate,
                            bridge.pki().intermediate().certificate};
      const Result<void> merged = merge_revocations(bridge.inner(), {revocation});
      ASSERT_TRUE(merged.has_value()) << merged.error();
    }
    // The read waits until the server checks the session again, so the test needs no sleep.
    const bj::value error = bj::parse(client.line());
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("error"), "Webkoppeling is gestopt of ingetrokken");
    EXPECT_TRUE(client.line().starts_with("closed"));
    // The count has to be back at 0 before the next round, which expects exactly 1.
    EXPECT_TRUE(
        morvel_test_support::eventually([&] { return bridge.inner().clients.load() == 0; }));
  }
}

// A signed-in browser whose first message is anything but "auth-local" (also the messages of
// the bridge's own pairing and grant) is refused with its sentence and the close.
TEST(LocalWebSocket, AFirstMessageOtherThanAuthLocalIsRefused) {
  LocalBridge bridge;
  const testing::Tickets& tickets = bridge.tickets();
  // The type is compared with its case, and a message without one, or one that is no object at
  // all, gets the same sentence as a foreign type.
  for (const std::string first : {R"({"type":"auth","grant":{}})", R"({"type":"pair","token":"x"})",
                                  R"({})", R"([1])", R"({"type":"AUTH-LOCAL"})"}) {
    SCOPED_TRACE(first);
    const local_access::LocalAccess ticket = tickets.ticket(tickets.claims(
        morvel_base::uuid::new_v4(), morvel_base::uuid::new_v4(), wall_seconds() + 600));
    std::string token;
    ASSERT_EQ(bridge.admit(ticket, &token).status, 200);
    Child client(std::string(MORVEL_SYSTEM_PYTHON) + " " + MORVEL_LOCAL_CLIENTS + " first " +
                 std::to_string(bridge.port()) + " '" + bridge.cookie_name() + "=" + token + "' " +
                 bridge.origin() + " '" + first + "' 2>&1");
    EXPECT_EQ(bj::parse(client.line()).at("type"), "challenge");
    const bj::value error = bj::parse(client.line());
    EXPECT_EQ(error.at("type"), "error");
    EXPECT_EQ(error.at("error"), "Lokale webaanmelding ontbreekt");
    EXPECT_TRUE(client.line().starts_with("closed"));
  }
}

TEST(LocalWebSocket, RefusesBeforeTheUpgrade) {
  LocalBridge bridge;
  const std::string page = "-H 'Origin: " + bridge.origin() + "' ";
  const Http no_cookie = bridge.request("GET", "/local/ws", upgrade_headers() + page);
  EXPECT_EQ(no_cookie.status, 401);
  EXPECT_EQ(no_cookie.body, R"({"error":"Meld je eerst lokaal aan","ready":false})");
  expect_finished(no_cookie);
  const Http foreign =
      bridge.request("GET", "/local/ws", upgrade_headers() + "-H 'Origin: https://example.org'");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, refusal(kNotOwnPage));
  // The handshake check comes first, with the framework's plain refusals.
  for (const auto& [name, arguments, status] :
       std::vector<std::tuple<std::string, std::string, int>>{
           {"no key",
            "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' " +
                page,
            400},
           {"version 8", upgrade_headers("8") + page, 426},
           {"no upgrade at all", page, 400}}) {
    SCOPED_TRACE(name);
    // None of these requests has a cookie. That they get 400 or 426 and not 401 shows that the
    // handshake is checked before the session.
    const Http refused = bridge.request("GET", "/local/ws", arguments);
    EXPECT_EQ(refused.status, status);
    EXPECT_TRUE(refused.all("x-frame-options").empty());
  }

  // With 16 sockets open the next is refused before its session is looked at.
  const std::string token = token_for(bridge);
  ASSERT_FALSE(token.empty());
  const std::filesystem::path release = bridge.folder() / "release";
  // The client opens 16 sockets with one cookie and keeps them until the release file appears; a
  // session may thus have more than one socket.
  Child holder(std::string(MORVEL_SYSTEM_PYTHON) + " " + MORVEL_LOCAL_CLIENTS + " hold " +
               std::to_string(bridge.port()) + " '" + bridge.cookie_name() + "=" + token + "' " +
               bridge.origin() + " 16 " + release.string() + " 2>&1");
  ASSERT_EQ(holder.line(), "open 16");
  // This request has no cookie, yet gets 429 instead of 401, so the count is checked first.
  const Http full = bridge.request("GET", "/local/ws", upgrade_headers() + page);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"error":"Te veel webverbindingen","ready":false})");
  // Lets the client end. The destructor of holder waits for it, so without the file the test would
  // not get past its last line.
  std::ofstream(release) << "";
}

// A flood of the local server by one of the test clients, its answer as JSON.
bj::value flood_result(const std::string& command) {
  Child flood(command);
  const std::string line = flood.line();
  boost::system::error_code error;
  // The overload with an error code does not throw: a client that died leaves an empty or foreign
  // line, which is then printed, and the caller gets null.
  bj::value parsed = bj::parse(line, error);
  EXPECT_FALSE(error) << line;
  return error ? bj::value() : parsed;
}

// A browser signed in with its cookie that stops reading: its pings, answered one by one, or
// its requests, each echoed as a 6 MB reply, would queue without a bound; the write limit
// (2 s here) cuts it off and the process's memory stays bounded.
TEST(LocalWebSocket, APeerThatDoesNotReadIsCutOffByTheWriteLimitWithBoundedMemory) {
  LocalBridge bridge;
  Inner& inner = bridge.inner();
  // The local server takes the limit when it starts: a new life with it.
  ASSERT_NE(bridge.port(), 0);
  // The pause is waited out before the limit is changed, so the old server is gone and the next
  // one starts with 2,000 ms. token_for() then waits for it through port().
  bridge.service().suspend(true);
  ASSERT_TRUE(morvel_test_support::eventually([&] { return inner.local_port.load() == 0; }));
  inner.write_limit_ms = 2'000;
  bridge.service().suspend(false);
  const std::string token = token_for(bridge);
  ASSERT_FALSE(token.empty());
  // 96 MiB is the room of about 16 replies of 6 MB, which a peer that reads nothing would soon go
  // past if they were queued without a limit.
  constexpr std::size_t kGrowthBound = morvel_browser_bridge::testing::sanitized_bound(96u << 20);
  for (const std::string flood : {"pings", "messages"}) {
    SCOPED_TRACE(flood);
    const std::size_t before = memory_line("VmRSS:");
    reset_peak();
    const bj::value result =
        flood_result(std::string(MORVEL_SYSTEM_PYTHON) + " " + MORVEL_LOCAL_CLIENTS + " " + flood +
                     " " + std::to_string(bridge.port()) + " '" + bridge.cookie_name() + "=" +
                     token + "' " + bridge.origin() + " 20");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("status"), 101);
    // cut has to be a number, that is, the client was cut off. It is given 20 and has to be cut
    // off before 15, which leaves slack over the limit of 2 s.
    EXPECT_TRUE(result.at("cut").is_number()) << bj::serialize(result);
    if (result.at("cut").is_number()) {
      EXPECT_LT(result.at("cut").to_number<double>(), 15.0);
    }
    EXPECT_GT(result.at("sent").to_number<std::int64_t>(), 0);
    const std::size_t peak = memory_line("VmHWM:");
    EXPECT_LT(peak, before + kGrowthBound);
    std::cout << "[ figure   ] " << flood << ": " << bj::serialize(result) << ", peak growth "
              << (peak > before ? (peak - before) >> 20 : 0) << " MiB\n";
    EXPECT_TRUE(morvel_test_support::eventually([&] { return inner.clients.load() == 0; }));
  }
  // The server serves on.
  EXPECT_EQ(bridge.request("GET", "/local/status").status, 200);
}

// --- Life cycle ---

using Millis = std::chrono::milliseconds;

// How long `condition` took to hold, polled every millisecond; printed as the test's figure.
Millis measured(const std::string& what, const std::function<bool()>& condition) {
  const auto start = std::chrono::steady_clock::now();
  // Ten seconds is the sole limit that is judged; the printed time is for the reader and fails
  // nothing.
  EXPECT_TRUE(morvel_test_support::eventually(condition, std::chrono::seconds(10), Millis(1)))
      << what;
  const Millis took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
  std::cout << "[ figure   ] " << what << ": " << took.count() << " ms\n";
  return took;
}

TEST(LocalLifeCycle, StopsWhenTheBridgeMayNotServeAndComesBack) {
  LocalBridge bridge;
  Inner& inner = bridge.inner();
  const auto serving = [&] { return inner.local_port.load() != 0; };
  const auto stopped = [&] { return inner.local_port.load() == 0; };
  bridge.port();

  ASSERT_TRUE(bridge.service().api("bridge/enable", bj::object{{"enabled", false}}).has_value());
  measured("switched off, stopped", stopped);
  const Result<bj::value> off = bridge.service().api("bridge/status", {});
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->as_object().contains("local_url"));
  EXPECT_FALSE(off->as_object().contains("local_error"));
  ASSERT_TRUE(bridge.service().api("bridge/enable", bj::object{{"enabled", true}}).has_value());
  measured("switched on, serving", serving);
  const Result<bj::value> on = bridge.service().api("bridge/status", {});
  ASSERT_TRUE(on.has_value());
  // Read after the restart: a bind to port 0 may bring another port each time, and the status has
  // to follow it.
  EXPECT_EQ(on->at("local_port").to_number<std::uint64_t>(), inner.local_port.load());
  EXPECT_EQ(on->at("local_url"), bj::value("http://" + bridge.host() + "/"));

  bridge.service().suspend(true);
  measured("paused, stopped", stopped);
  bridge.service().suspend(false);
  measured("awake, serving", serving);

  // The watchdog sees the certificate expire.
  {
    const Result<Config> config = copy_config(inner);
    ASSERT_TRUE(config.has_value());
    // The false clock lives until the end of this block. Its destructor sets the clock back, and
    // the server has to notice that by itself as well.
    const morvel_base::clock::ScopedWallClock expired(
        std::chrono::system_clock::time_point(Millis(config->identity.bundle->expires_at + 1000)));
    measured("certificate expired, stopped", stopped);
  }
  measured("clock back, serving", serving);

  // A new certificate restarts the server, and the restart ends its open sockets.
  const std::string token = token_for(bridge);
  ASSERT_FALSE(token.empty());
  Child client(session_client(bridge, token));
  // The three lines of a normal start are read away, so the next line is the one that comes with
  // the restart.
  ASSERT_EQ(bj::parse(client.line()).at("type"), "challenge");
  ASSERT_EQ(bj::parse(client.line()).at("type"), "ready");
  ASSERT_EQ(bj::parse(client.line()).at("type"), "reply");
  // With a port picked by the system, a different number afterwards tells the new server from the
  // old one.
  const std::uint16_t before = inner.local_port.load();
  const identity::Identity identity = bridge_identity(bridge);
  ASSERT_TRUE(
      bridge.service()
          .install_certificate(morvel_browser_bridge::testing::bundle_for(bridge.pki(), identity))
          .has_value());
  // Blocks until the socket is closed, so the restart is under way when the port is looked at.
  EXPECT_TRUE(client.line().starts_with("closed"));
  measured("new certificate, serving again",
           [&] { return serving() && inner.local_port.load() != before; });
  EXPECT_EQ(bridge.request("GET", "/local/status").status, 200);
}

// The fixed ports, only inside a network namespace of the test's own (see CMakeLists.txt).
TEST(LocalNamespace, ServesOnTheFixedPortOfItsServiceAndWaitsForATakenPort) {
  // Skipped unless the variable is set: outside a namespace of its own another program could hold
  // these ports, or the test could take them from it.
  if (!std::getenv("MORVEL_LOCAL_NETNS")) {
    GTEST_SKIP() << "runs in a network namespace of its own (ctest)";
  }
  struct Row {
    std::string service;
    std::uint16_t port;
  };
  for (const Row& row : {Row{"setlist", 17775}, Row{"mix", 17774}}) {
    SCOPED_TRACE(row.service);
    // Another program holds the port first.
    boost::asio::io_context io;
    // Held by a pointer so that reset() can free the port in the middle of the test.
    auto taken = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), row.port));
    LocalBridge bridge(row.service, {}, false);
    EXPECT_TRUE(morvel_test_support::eventually([&] {
      const Result<bj::value> status = bridge.service().api("bridge/status", {});
      // contains() comes first because at() throws on a missing member, and the error may appear
      // some time after the start.
      return status.has_value() && status->as_object().contains("local_error") &&
             status->at("local_error") == "Poort voor lokale Sorvane is bezet";
    }));
    EXPECT_EQ(bridge.inner().local_port.load(), 0);
    taken.reset();
    // No call tells the bridge that the port is free; it has to try again by itself.
    EXPECT_TRUE(morvel_test_support::eventually(
        [&] { return bridge.inner().local_port.load() == row.port; }));
    const Result<bj::value> status = bridge.service().api("bridge/status", {});
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->as_object().contains("local_error"));
    const identity::Identity identity = bridge_identity(bridge);
    EXPECT_EQ(status->at("local_url"),
              bj::value("http://" + protocol::host_name(identity.id, row.service) + ":" +
                        std::to_string(row.port) + "/"));
    // Reached on the loopback address, which this computer's interfaces include.
    const Http answer = bridge.request("GET", "/local/status");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(bj::parse(answer.body).at("service"), bj::value(row.service));
  }
}

// Without a thread for its runtime the local server cannot start again: the status says so.
// Runs as an unprivileged user (see CMakeLists.txt), whose thread limit the test lowers once
// the bridge's own threads run.
TEST(LocalRuntimeLimit, AServerThatCannotStartSaysSo) {
  // The lowered limit holds for the whole process and an unprivileged user cannot raise it again,
  // so the test belongs in a process of its own.
  if (!std::getenv("MORVEL_LOCAL_NPROC")) {
    GTEST_SKIP() << "runs as an unprivileged user under its own thread limit (ctest)";
  }
  // Started switched off, so that the local server's own thread is not among those counted and has
  // yet to be made.
  LocalBridge bridge("setlist", [](Config& config, const std::filesystem::path&,
                                   const testing::Tickets&) { config.enabled = false; });
  std::this_thread::sleep_for(Millis(700));  // Every thread of the bridge is running.
  std::ifstream self("/proc/self/status");
  std::string line;
  rlim_t threads = 0;
  while (std::getline(self, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      threads = std::stoul(line.substr(8));
    }
  }
  ASSERT_GT(threads, 0u);
  // RLIMIT_NPROC counts the threads of the user, not of the process. With soft and hard limit at
  // the present number one more thread cannot be made, while those that run go on.
  const rlimit limit{threads, threads};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
  ASSERT_TRUE(bridge.service().api("bridge/enable", bj::object{{"enabled", true}}).has_value());
  EXPECT_TRUE(morvel_test_support::eventually([&] {
    const Result<bj::value> status = bridge.service().api("bridge/status", {});
    return status.has_value() && status->as_object().contains("local_error") &&
           status->at("local_error") == "Lokale Sorvane kan niet starten";
  }));
  EXPECT_EQ(bridge.inner().local_port.load(), 0);
}

}  // namespace
}  // namespace morvel_browser_bridge::server::local
