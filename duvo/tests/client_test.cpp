// The assistant client against the assistant's stand-in: as the developer origin over plain
// HTTP on 127.0.0.1, and as the service origin over HTTPS with the test CA, so the real TLS
// client runs.
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cloud/src/origin.h"
#include "duvo/src/lib.h"
#include "test_support/assistant_service.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo {
namespace {

namespace bj = boost::json;
using morvel_test_support::AssistantService;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::TempFolder;

// One UUID in lower and upper case, so that the path table can show upper-case hex digits being
// accepted.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUpperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// A well-formed client key: 64 lower-case hex digits.
const std::string kKey(64, 'a');

// Runs every row through both lists, so a path opened for one by mistake shows up in the other
// column. In these rows the web list is the narrower one: whatever it allows, the desktop list
// allows too, while listing conversations, memory, usage, the evening and diagnostics stay with
// the desktop.
TEST(DuvoAllowList, EachRuleOfBothLists) {
  const std::string id(kId);
  struct Case {
    std::string method;
    std::string path;
    bool desktop;
    bool web;
  };
  // The refused rows are mostly near misses of allowed ones: a trailing or doubled slash, a query,
  // a lower-case method, an unlisted action after the id. The id with an underscore keeps its 36
  // characters, so there the refusal rests on the character and not on the length.
  const Case cases[] = {
      {"GET", "", true, true},
      {"GET", "/", false, false},
      {"GET", "/conversations/", false, false},
      {"GET", "/conversations", true, false},
      {"POST", "/conversations", true, true},
      {"GET", "/conversations/" + id, true, true},
      {"DELETE", "/conversations/" + id, true, true},
      {"POST", "/conversations/" + id + "/turn", false, false},
      {"POST", "/conversations/" + id + "/help/prepare", true, true},
      {"POST", "/conversations/" + id + "/agenda/execute", true, true},
      {"DELETE", "/memory/" + std::string(kUpperId), true, false},
      {"DELETE", "/memory/" + id.substr(1), false, false},  // 35 characters.
      {"DELETE", "/memory/0f8fad5b_d9cb-469f-a165-70867728950e", false, false},
      {"GET", "/memory", true, false},
      {"GET", "/usage", true, false},
      {"POST", "/evening", true, false},
      {"POST", "/diagnostics", true, false},
      {"PUT", "/memory", false, false},
      {"HEAD", "", false, false},
      {"get", "", false, false},
      {"GET", "/usage?x=1", false, false},
      {"GET", "//usage", false, false},
      {"GET", "/conversations/" + id + "/", false, false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(allowed(row.method, row.path), row.desktop) << row.method << " " << row.path;
    EXPECT_EQ(web_allowed(row.method, row.path), row.web) << row.method << " " << row.path;
  }
}

// A developer origin needs both headless mode and a fitting value. The rows change one thing at a
// time from the accepted first one: a trailing slash, port 80, another host name or loopback
// address, https, or port 65536, one above the highest. The last row repeats the accepted value
// without headless mode.
TEST(DuvoOrigin, DeveloperOriginOnlyLoopbackAndOnlyHeadless) {
  struct Case {
    const char* value;
    bool headless;
    bool taken;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, true},   {"http://127.0.0.1:8080/", true, false},
      {"http://127.0.0.1:80", true, false},    {"http://localhost:8080", true, false},
      {"http://127.0.0.2:8080", true, false},  {"https://127.0.0.1:8080", true, false},
      {"http://127.0.0.1:65536", true, false}, {"http://127.0.0.1:8080", false, false},
  };
  for (const Case& row : cases) {
    const ScopedEnv headless("MORVEL_SHOW_HEADLESS",
                             row.headless ? std::optional<std::string>("1") : std::nullopt);
    const ScopedEnv origin(kDevOriginVariable, std::string(row.value));
    EXPECT_EQ(dev_origin().has_value(), row.taken) << row.value << " " << row.headless;
  }
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::string("1"));
  const ScopedEnv unset(kDevOriginVariable, std::nullopt);
  // Headless mode alone opens nothing: without the origin variable, call refuses the very address
  // that the first row accepted.
  const Result<bj::value> refused = call("http://127.0.0.1:8080", "t", "GET", "", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Duvo praat alleen met app.morvel.nl");
}

// The stand-in as the developer origin.
class DuvoClient : public ::testing::Test {
 protected:
  DuvoClient()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        headless_("MORVEL_SHOW_HEADLESS", std::string("1")),
        dev_(kDevOriginVariable, origin_) {}

  TempFolder folder_{"duvo-client"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  const ScopedEnv headless_;
  const ScopedEnv dev_;
};

// Covers each ground for refusal by itself: a method on neither list, a malformed key with an
// allowed path, and a good key with a path that only the desktop may use. The empty request log at
// the end shows that the refusal comes before anything is sent.
TEST_F(DuvoClient, RefusedRequestsStayUnsent) {
  const Result<bj::value> put = call(origin_, "t", "PUT", "/memory", bj::value(bj::object()));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), "Deze Duvo-aanvraag is niet toegestaan");
  const std::string upper_key(64, 'A');
  const CallResult web = call_web(origin_, "t", upper_key, "GET", "", std::nullopt);
  // Index 0 holds the service's answer and index 1 an error object. The assertion must stop the
  // test here, since std::get on the other alternative throws.
  ASSERT_EQ(web.index(), 1u);
  EXPECT_EQ(std::get<1>(web).at("error"), "Deze Duvo-webaanvraag is niet toegestaan");
  const CallResult memory = call_web(origin_, "t", kKey, "GET", "/memory", std::nullopt);
  ASSERT_EQ(memory.index(), 1u);
  EXPECT_EQ(std::get<1>(memory).at("error"), "Deze Duvo-webaanvraag is niet toegestaan");
  EXPECT_TRUE(stand_in_.requests().empty());
}

// Sends one request without body or client key and one with both, so the two headers that depend
// on them are seen absent as well as present.
TEST_F(DuvoClient, RequestCarriesBearerAcceptAgentAndKey) {
  const Result<bj::value> status = call(origin_, "geheim", "GET", "", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("channel"), "web");
  const CallResult created =
      call_web(origin_, "geheim", kKey, "POST", "/conversations", bj::value(bj::object{{"a", 1}}));
  ASSERT_EQ(created.index(), 0u);
  EXPECT_TRUE(uuid(std::get<0>(created).at("id").as_string()));
  const auto seen = stand_in_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // An empty path adds nothing to the prefix, not even a slash.
  EXPECT_EQ(seen[0].target, "/api/bandapp/v1/assistant");
  EXPECT_EQ(seen[0].authorization, "Bearer geheim");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "MORVEL-Diredadi-Duvo/0.1.0");
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[0].duvo_client, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].duvo_client, kKey);
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
}

TEST_F(DuvoClient, RedirectIsNotFollowed) {
  duvo_.set_fixture("GET", "/usage",
                    http_answer("302 Found", "", "Location: http://127.0.0.1:1/elders\r\n"));
  const Result<bj::value> usage = call(origin_, "t", "GET", "/usage", std::nullopt);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "Duvo gaf een fout (HTTP 302)");
  EXPECT_EQ(stand_in_.requests().size(), 1u);
}

TEST_F(DuvoClient, FailuresMapToOneSentenceOrTheServiceObject) {
  // Makes 2000 bytes of two-byte characters. The single "x" put before them below shifts each to
  // an odd offset, so a cut after an even number of bytes, such as 300 or 600, would split one.
  std::string multibyte;
  for (int i = 0; i < 1000; ++i) {
    multibyte += "\xC3\xA9";  // U+00E9, two bytes.
  }
  struct Case {
    std::string raw;
    std::string error;
    long status;
  };
  // A service object with an error text wins over the client's own sentence, as the two 401 rows
  // show. HTML, an empty body, or JSON that is no object falls back to the sentence for the
  // status. The long error is cut to 300 characters, not bytes: "x" and 299 two-byte characters,
  // 599 bytes in all.
  const Case cases[] = {
      {http_answer("401 Unauthorized", "<html>nee</html>", "Content-Type: text/html\r\n"),
       "Apparaatcode is verlopen of ingetrokken; vraag Harlo om een nieuwe", 401},
      {http_answer("401 Unauthorized", R"({"error":"Code ingetrokken"})"), "Code ingetrokken", 401},
      {http_answer("404 Not Found", ""), "Duvo of dit gesprek bestaat niet (meer)", 404},
      {http_answer("500 Internal Server Error", R"({"error":"x)" + multibyte + R"("})"),
       "x" + multibyte.substr(0, 299 * 2), 500},
      {http_answer("503 Service Unavailable", "[1]"), "Duvo gaf een fout (HTTP 503)", 503},
  };
  for (const Case& row : cases) {
    duvo_.fail_next("GET", "/usage", row.raw);
    // call_inner is used because it keeps the error object with its status, which call reduces to
    // a sentence.
    const CallResult failed = call_inner(origin_, "t", "GET", "/usage", std::nullopt, std::nullopt);
    ASSERT_EQ(failed.index(), 1u) << row.error;
    EXPECT_EQ(std::get<1>(failed).at("error"), bj::value(row.error));
    EXPECT_EQ(std::get<1>(failed).at("status"), row.status);
  }
  // An error that is no text is replaced by the general sentence, while the service's other
  // members stay and the status is added.
  duvo_.fail_next("GET", "/usage",
                  http_answer("500 Internal Server Error", R"({"error":7,"code":"quota"})"));
  const CallResult numeric = call_inner(origin_, "t", "GET", "/usage", std::nullopt, std::nullopt);
  ASSERT_EQ(numeric.index(), 1u);
  const bj::object expected{
      {"error", "Duvo gaf een fout (HTTP 500)"}, {"code", "quota"}, {"status", 500}};
  // Compares whole objects, so an extra member would fail too; the order of members does not
  // count.
  EXPECT_EQ(std::get<1>(numeric), expected);
  // Here the service's object has no error member at all, and call still yields a sentence.
  duvo_.fail_next("GET", "/usage", http_answer("500 Internal Server Error", R"({"x":1})"));
  const Result<bj::value> sentence = call(origin_, "t", "GET", "/usage", std::nullopt);
  ASSERT_FALSE(sentence.has_value());
  EXPECT_EQ(sentence.error(), "Duvo gaf een fout (HTTP 500)");
}

TEST_F(DuvoClient, AnswerCapAndUnreadableAnswers) {
  // A JSON text of exactly the cap, and one byte more.
  const std::string full = "\"" + std::string(kMaxAnswer - 2, 'a') + "\"";
  duvo_.set_fixture("GET", "/usage", http_answer("200 OK", full));
  const Result<bj::value> parsed = call(origin_, "t", "GET", "/usage", std::nullopt);
  // The cap is inclusive. It counts the raw body with both quotes, hence the string that is two
  // shorter below.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->as_string().size(), kMaxAnswer - 2);
  struct Case {
    std::string raw;
    std::string error;
  };
  // The added space is legal JSON whitespace, so only the size can refuse the first row. An empty
  // 200 counts as unreadable, not as success. In the last row 100 bytes are announced for a
  // five-byte body, and the break in transfer is reported rather than the broken JSON.
  const Case cases[] = {
      {http_answer("200 OK", full + " "), "Antwoord van Duvo is te groot"},
      {http_answer("200 OK", ""), "Antwoord van Duvo is onleesbaar"},
      {http_answer("200 OK", "{nee"), "Antwoord van Duvo is onleesbaar"},
      {morvel_test_support::announced_answer(100, "{\"a\":"), "Antwoord van Duvo onderbroken"},
  };
  for (const Case& row : cases) {
    duvo_.set_fixture("GET", "/usage", row.raw);
    const Result<bj::value> failed = call(origin_, "t", "GET", "/usage", std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), row.error);
  }
}

TEST_F(DuvoClient, ClosedPortIsOffline) {
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(morvel_test_support::closed_port());
  const ScopedEnv dev(kDevOriginVariable, closed);
  const Result<bj::value> failed = call(closed, "t", "GET", "", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), offline());
  EXPECT_EQ(offline(),
            "Duvo is niet bereikbaar: geen internet of geen brug. De storingskaart werkt ook "
            "offline.");
}

TEST(DuvoServiceOrigin, TlsToTheServiceStandInWithTheTestCa) {
  const TempFolder folder("duvo-tls");
  HttpsStandIn stand_in(folder.path(), Scheme::Https, Serving::Concurrent);
  AssistantService duvo(stand_in);
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::string("1"));
  const ScopedEnv port("MORVEL_SERVICE_TEST_PORT", std::to_string(stand_in.port()));
  const ScopedEnv ca("MORVEL_SERVICE_TEST_CA", stand_in.ca_file().string());
  const std::string origin(morvel_cloud::kServiceOrigin);
  const std::string id = duvo.add_conversation("member");
  // Read before the deletion, while the conversation still exists.
  const Result<bj::value> got = call(origin, "tok", "GET", "/conversations/" + id, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->at("conversation").at("state"), "open");
  const Result<bj::value> gone =
      call(origin, "tok", "DELETE", "/conversations/" + id, std::nullopt);
  EXPECT_TRUE(gone.has_value());
  // The same request again: the first DELETE removed the conversation, so this one must fail, with
  // a more specific sentence than the client's fixed one for a 404.
  const Result<bj::value> unknown =
      call(origin, "tok", "DELETE", "/conversations/" + id, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Onbekend gesprek");
  EXPECT_EQ(stand_in.requests().at(0).host, "app.morvel.nl");
  // An untrusted certificate is no answer.
  const ScopedEnv other_ca("MORVEL_SERVICE_TEST_CA", (folder.path() / "missing.pem").string());
  const Result<bj::value> untrusted = call(origin, "tok", "GET", "", std::nullopt);
  ASSERT_FALSE(untrusted.has_value());
  // A failed TLS handshake gives the same sentence as a closed port, so callers cannot tell the
  // two apart by the text.
  EXPECT_EQ(untrusted.error(), offline());
}

}  // namespace
}  // namespace morvel_duvo
