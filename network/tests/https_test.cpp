// The one HTTPS client's policy, against the HTTPS stand-in on 127.0.0.1: what is sent, https
// only, no redirect followed, the body's limit (announced, streamed and exact), the time-out
// of the whole exchange, no answer at all, the environment's proxy never used, and plain http
// only to 127.0.0.1 for a request that names it.
#include "network/src/https.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::https {
namespace {

using namespace std::chrono_literals;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::ScopedEnv;
using morvel_test_support::SeenRequest;
using morvel_test_support::TempFolder;
using Kind = Response::Kind;

class HttpsPolicy : public ::testing::Test {
 protected:
  // A request for the service's host that reaches the stand-in.
  Request request(std::string path = "/api/bandapp/v1/x") const {
    Request made;
    made.url = "https://app.morvel.nl" + path;
    // Small on purpose: the body tests sit right at this edge with 64 and 65 bytes.
    made.max_body = 64;
    made.connect_timeout = 3s;
    made.total_timeout = 5s;
    made.route = Route::Direct;
    made.transport = {stand_in_.port(), stand_in_.ca_file()};
    return made;
  }

  const TempFolder folder_{"https-policy"};
  HttpsStandIn stand_in_{folder_.path()};
};

TEST_F(HttpsPolicy, SendsTheMethodHeadersAndBodyAndAnswersStatusHeadersAndBody) {
  stand_in_.route("PUT", "/api/bandapp/v1/x", [](const SeenRequest&) {
    return morvel_test_support::http_answer("201 Created", R"({"ok":true})", "ETag: \"r2\"\r\n");
  });
  Request sent = request();
  sent.method = "PUT";
  sent.headers = {"Accept: application/json", "Authorization: Bearer t0k",
                  "Content-Type: application/json"};
  sent.body = R"({"a":1})";
  sent.user_agent = "MORVEL-Test/1";
  const Response response = perform(sent);
  EXPECT_EQ(response.kind, Kind::Answered);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"ok":true})");
  // The name is matched whatever its case, "etag" finding "ETag", and the value keeps its quotes.
  // A header that is absent gives nullopt, not an empty string.
  EXPECT_EQ(header(response, "etag"), "\"r2\"");
  EXPECT_EQ(header(response, "X-None"), std::nullopt);
  // Exactly one request: nothing was sent twice.
  ASSERT_EQ(stand_in_.requests().size(), 1u);
  const SeenRequest seen = stand_in_.requests().front();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.host, "app.morvel.nl");
  EXPECT_EQ(seen.accept, "application/json");
  EXPECT_EQ(seen.authorization, "Bearer t0k");
  EXPECT_EQ(seen.user_agent, "MORVEL-Test/1");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST_F(HttpsPolicy, MakesNoRequestThatIsNotHttpsOrHasNoMethod) {
  // Two wrong schemes and two bad methods. Methods must be in capitals, and a space inside one
  // would split the request line.
  for (const auto& [url, method] :
       {std::pair{"http://app.morvel.nl/x", "GET"}, std::pair{"ftp://app.morvel.nl/x", "GET"},
        std::pair{"https://app.morvel.nl/x", "get"},
        std::pair{"https://app.morvel.nl/x", "GET X"}}) {
    Request sent = request();
    sent.url = url;
    sent.method = method;
    EXPECT_EQ(perform(sent).kind, Kind::NoClient) << url << " " << method;
  }
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(HttpsPolicy, FollowsNoRedirect) {
  stand_in_.route("GET", "/api/bandapp/v1/x", [](const SeenRequest&) {
    return morvel_test_support::http_answer("302 Found", "",
                                            "Location: https://app.morvel.nl/elders\r\n");
  });
  const Response response = perform(request());
  EXPECT_EQ(response.kind, Kind::Answered);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(header(response, "location"), "https://app.morvel.nl/elders");
  // The Location names the same host, so following it would have shown up here as a second
  // request.
  EXPECT_EQ(stand_in_.requests().size(), 1u);
}

TEST_F(HttpsPolicy, ReadsTheBodyUpToItsLimitAndNoFurther) {
  const std::string exact(64, 'x');
  const std::string over(65, 'x');
  // An announced length of 1,000,000 is too large even though a single byte follows it. A chunked
  // answer announces no length, so its bytes have to be counted as they arrive: 64 pass, 65 do
  // not.
  const struct {
    std::string answer;
    Kind kind;
  } cases[] = {
      {morvel_test_support::http_answer("200 OK", exact), Kind::Answered},
      {morvel_test_support::http_answer("200 OK", over), Kind::TooLarge},
      {morvel_test_support::announced_answer(1'000'000, "x"), Kind::TooLarge},
      {morvel_test_support::chunked_answer(over), Kind::TooLarge},
      {morvel_test_support::chunked_answer(exact), Kind::Answered},
  };
  for (const auto& c : cases) {
    stand_in_.set_answer(c.answer);
    const Response response = perform(request());
    EXPECT_EQ(response.kind, c.kind) << c.answer.substr(0, 60);
    if (c.kind == Kind::Answered) {
      // The full 64 bytes must arrive, with the chunk framing removed.
      EXPECT_EQ(response.body, exact);
    }
  }
}

TEST_F(HttpsPolicy, ReadsAnErrorBodyOnlyWhenAsked) {
  stand_in_.set_answer(morvel_test_support::http_answer("409 Conflict", R"({"error":"Nee"})"));
  const Response unread = perform(request());
  EXPECT_EQ(unread.kind, Kind::Answered);
  EXPECT_EQ(unread.status, 409);
  // The refusal still counts as answered and keeps its status; only the body is left out unless
  // error_bodies is set.
  EXPECT_EQ(unread.body, "");
  Request asked = request();
  asked.error_bodies = true;
  const Response read = perform(asked);
  EXPECT_EQ(read.kind, Kind::Answered);
  EXPECT_EQ(read.body, R"({"error":"Nee"})");
}

TEST_F(HttpsPolicy, EndsAStalledExchangeAtItsTimeOut) {
  stand_in_.stream_route("GET", "/api/bandapp/v1/slow",
                         [](const SeenRequest&, const HttpsStandIn::Writer& write) {
                           // Promises 10 bytes and sends 2, so the client has a status and part of
                           // a body when the stall begins.
                           write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
                           std::this_thread::sleep_for(3s);
                         });
  Request sent = request("/api/bandapp/v1/slow");
  sent.total_timeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  const Response response = perform(sent);
  // The bound lies between the 1 s time-out and the 3 s pause, so it holds only if the client gave
  // up by itself. The connect time-out of 3 s could not have ended it in time either.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  // An answer had begun, so this is BrokenOff and not Unreachable; timed_out tells why it broke
  // off.
  EXPECT_EQ(response.kind, Kind::BrokenOff);
  EXPECT_TRUE(response.timed_out);
}

TEST_F(HttpsPolicy, AnswersUnreachableWithoutAServerAndIgnoresTheEnvironmentsProxy) {
  Request nowhere = request();
  nowhere.transport.loopback_port = morvel_test_support::closed_port();
  EXPECT_EQ(perform(nowhere).kind, Kind::Unreachable);
  // A proxy named by the environment would take the request (and its token) elsewhere.
  const ScopedEnv https_proxy(
      "HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(morvel_test_support::closed_port()));
  const ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  stand_in_.set_answer(morvel_test_support::http_answer("200 OK", "ja"));
  const Response response = perform(request());
  EXPECT_EQ(response.kind, Kind::Answered);
  EXPECT_EQ(response.body, "ja");
}

TEST_F(HttpsPolicy, RefusesACertificateItDoesNotTrust) {
  Request untrusting = request();
  untrusting.transport.ca_file.clear();  // The system's roots, which know no test CA.
  EXPECT_EQ(perform(untrusting).kind, Kind::Unreachable);
  // The handshake fails before any request line or header is sent, so a token would not have left
  // either.
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST(HttpsLoopbackHttp, OnlyARequestThatNamesItSpeaksPlainHttpAndOnlyTo127001) {
  const TempFolder plain_folder("https-loopback-http");
  const TempFolder secure_folder("https-loopback-https");
  HttpsStandIn plain(plain_folder.path(), morvel_test_support::Scheme::Http);
  HttpsStandIn secure(secure_folder.path());  // What a transport would name instead.
  plain.set_answer(morvel_test_support::http_answer("200 OK", "ja"));
  const std::string port = std::to_string(plain.port());
  Request sent;
  sent.url = "http://127.0.0.1:" + port + "/api/bandapp/v1/assistant";
  sent.max_body = 64;
  sent.connect_timeout = 3s;
  sent.total_timeout = 5s;
  sent.route = Route::Direct;
  // An address on loopback isn't enough by itself; the flag has to be set as well.
  EXPECT_EQ(perform(sent).kind, Kind::NoClient);  // Not named: https only.
  EXPECT_TRUE(plain.requests().empty());

  sent.loopback_http = true;
  // Neither the environment's proxy nor a test transport takes it elsewhere.
  const ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  // Together with the proxy above and the Gateway route below, this gives the request three ways
  // to go elsewhere. All three must be ignored, which the plain server's single request and the
  // secure server's empty list confirm.
  sent.transport = {secure.port(), secure.ca_file()};
  sent.route = Route::Gateway;
  const Response answered = perform(sent);
  EXPECT_EQ(answered.kind, Kind::Answered);
  EXPECT_EQ(answered.body, "ja");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests().front().target, "/api/bandapp/v1/assistant");
  EXPECT_TRUE(secure.requests().empty());
  plain.set_answer(morvel_test_support::http_answer("200 OK", std::string(65, 'x')));
  EXPECT_EQ(perform(sent).kind, Kind::TooLarge);  // The limit still holds.

  const std::string refused[] = {
      "http://localhost:" + port + "/x",
      "http://127.0.0.2:" + port + "/x",
      "http://127.0.0.1.example:" + port + "/x",
      "http://127.0.0.1:" + port + "@app.morvel.nl/x",
      "http://127.0.0.1:" + port + "?x",
      "http://127.0.0.1/x",
      "http://127.0.0.1:/x",
      "http://127.0.0.1:0/x",
      "http://127.0.0.1:65536/x",
      "http://127.0.0.1:0" + port + "0/x",
      "http://[::1]:" + port + "/x",
      "https://127.0.0.1:" + port + "/x",
      "https://app.morvel.nl/x",
  };
  for (const std::string& url : refused) {
    sent.url = url;
    EXPECT_EQ(perform(sent).kind, Kind::NoClient) << url;
  }
  // Still the two from before, the answered one and the one that was too large, so no refused URL
  // reached either server.
  EXPECT_EQ(plain.requests().size(), 2u);
  EXPECT_TRUE(secure.requests().empty());
}

}  // namespace
}  // namespace morvel_network::https
