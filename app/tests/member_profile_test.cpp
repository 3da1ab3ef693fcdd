#include "app/src/member_profile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/service_origin.h"
#include "app/src/show_api.h"
#include "app/tests/www_server.h"
#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "cloud/src/origin.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "test_support/https_stand_in.h"
#include "test_support/member_profiles.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::member_profile {
namespace {

namespace bj = boost::json;
using testing_support::WwwServer;
namespace fs = std::filesystem;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::MemberProfiles;
using morvel_test_support::profile_envelope;
using morvel_test_support::ScopedEnv;
using morvel_test_support::SeenRequest;
using morvel_test_support::TempFolder;

constexpr std::string_view kNamespace = "morvel";
constexpr std::string_view kBrowser = "4b7d2e10-6c3a-4f8e-9b21-0a5c7d9e3f14";
constexpr std::string_view kIssuer = "9e2f4c81-3b6d-4a07-8c15-2d7e9f0a6b33";
constexpr std::string_view kTicketId = "1c9a7e42-5d3b-4f60-a8e2-7b4c1d0f9e25";
constexpr std::string_view kForeignProfile =
    "Online profiel hoort bij een andere gebruiker of brug";
constexpr std::string_view kGetUnreachable =
    "Online profielopslag niet bereikbaar; lokale instellingen behouden";

// Only hexadecimal digits make an acceptable token: the tests use 'a' to 'd' for valid links that
// differ, and the refusal table uses 'g' for a malformed one.
std::string sync_token(char digit) {
  return std::string(morvel_cloud::kTokenPrefix) + std::string(64, digit);
}

const std::optional<std::string> kIn{std::string(kNamespace)};

bj::value get() { return bj::value({{"method", "GET"}}); }

// `if_match` goes in as it stands, so callers pass the quotes too: put("\"7\"", data) asks to
// replace revision 7.
bj::value put(std::string_view if_match, bj::value data) {
  return bj::value({{"method", "PUT"},
                    {"if_match", if_match},
                    {"body", {{"protocol", kProtocol}, {"data", std::move(data)}}}});
}

// A local access ticket with these claims; `extra` adds a key the payload must not have.
LocalAccess ticket(std::string_view service, std::string_view member, bool writable,
                   std::string_view id = kTicketId, bool extra = false) {
  // The times are fixed, one day apart, so equal arguments give the same ticket text each time.
  // Tests rely on this when they bind a grant to a profile and later send the same ticket.
  bj::object claims{{"version", 1},
                    {"id", id},
                    {"browser", kBrowser},
                    {"service", service},
                    {"member", member},
                    {"writable", writable},
                    {"namespace", kNamespace},
                    {"issuer", kIssuer},
                    {"issued", 1'700'000'000},
                    {"expires", 1'700'086'400}};
  if (extra) {
    // The payload is otherwise well formed, so a refusal can be put down to this one surplus
    // claim.
    claims["admin"] = true;
  }
  LocalAccess made;
  made.payload = bj::serialize(claims);
  made.signature = "c2lnbmF0dXJl";
  made.certificate = "-----BEGIN CERTIFICATE-----";
  made.intermediate = "-----BEGIN CERTIFICATE-----";
  return made;
}

std::string json_answer(std::string_view status, std::string_view body) {
  return http_answer(status, body, "Content-Type: application/json\r\n");
}

// The member-profile endpoint of the stand-in, reached as a headless test run reaches it.
class MemberProfileTest : public ::testing::Test {
 protected:
  // Sends one request with the fixture's folder, origin and token. The defaults describe the plain
  // case: member Harlo in the namespace "morvel" without a local ticket.
  Result<bj::value> ask(bj::value input, std::string_view member = "Harlo",
                        const LocalAccess* with = nullptr,
                        const std::optional<std::string>& namespace_ = kIn) {
    return request(data_.path(), kServiceOrigin, token_, member, namespace_, with,
                   std::move(input));
  }
  // Every answer of the endpoint replaced by `raw`.
  void answer_with(std::string raw) {
    // The lambda owns its copy of `raw`, so the answer outlives this call and stays in force for
    // every later request until it is replaced.
    profiles_.set_answer([raw](const SeenRequest&) { return std::optional<std::string>(raw); });
  }
  bool cache_exists() const { return fs::exists(data_.path() / kCacheFile); }
  // Looks in the cache file without touching the network, under the fixture's token; the default
  // scope is the one for requests made without a local ticket.
  std::optional<bj::value> cached(std::string_view member = "Harlo",
                                  std::string_view scope = kNativeScope) const {
    return cache_read(data_.path(), token_, member, kIn, scope);
  }

  const TempFolder data_{"member-profile"};
  const TempFolder online_{"member-profile-online"};
  HttpsStandIn stand_in_{online_.path()};
  MemberProfiles profiles_{stand_in_};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const std::string token_ = sync_token('a');
};

// Each row must fail with its own sentence, which also pins the order of the checks: a row that
// passes one check is given a later fault, and the sentence shows which check caught it.
TEST_F(MemberProfileTest, RefusesBadInputBeforeAnyRequestIsSent) {
  constexpr std::string_view kOnlyGetPut =
      "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen";
  constexpr std::string_view kBadRequest = "Ongeldig profielverzoek";
  constexpr std::string_view kBadIfMatch = "If-Match is ongeldig";
  constexpr std::string_view kIdentity = "Profielidentiteit of online koppeling ongeldig";
  constexpr std::string_view kForeign = "Lokaal ticket hoort niet bij dit profiel";
  // A body of exactly `size` bytes as compact JSON.
  const auto sized = [](std::size_t size) {
    // The length with an empty "x" is measured first, and each 'p' then adds exactly one byte.
    // `size` must not be below that bare length, since the subtraction is unsigned.
    bj::value data = {{"x", ""}};
    const std::size_t bare =
        morvel_base::json::canonical_text(bj::value({{"data", data}, {"protocol", kProtocol}}))
            .size();
    data.as_object()["x"] = std::string(size - bare, 'p');
    return data;
  };
  // Three tickets that each break one rule: a setlist ticket may not be writable, a mix ticket
  // must name the member asked for, and the payload may hold no unknown claim.
  const LocalAccess writable_setlist = ticket("setlist", "library", true);
  const LocalAccess other_mix = ticket("mix", "Varnel", true);
  const LocalAccess extra_key = ticket("setlist", "library", false, kTicketId, true);
  struct Case {
    std::string_view name;
    bj::value input;
    std::string_view member;
    const LocalAccess* ticket;
    std::string origin;
    std::string token;
    std::string_view sentence;
  };
  const std::string origin(kServiceOrigin);
  // Begins with the real host name, so a check that merely compared the start of the origin would
  // let it through.
  const std::string other_origin = "https://app.morvel.nl.example";
  const std::string long_member(161, 'm');
  // Inputs that pass their own checks meet the next one: another origin's.
  const Case cases[] = {
      {"not an object", bj::array{get()}, "Harlo", nullptr, origin, token_, kBadRequest},
      {"no method", bj::object{}, "Harlo", nullptr, origin, token_, "Profielhandeling ontbreekt"},
      {"method not a text",
       {{"method", 1}},
       "Harlo",
       nullptr,
       origin,
       token_,
       "Profielhandeling ontbreekt"},
      {"GET with a body",
       {{"method", "GET"}, {"body", bj::object{}}},
       "Harlo",
       nullptr,
       origin,
       token_,
       kOnlyGetPut},
      {"DELETE", {{"method", "DELETE"}}, "Harlo", nullptr, origin, token_, kOnlyGetPut},
      {"PUT without if_match",
       {{"method", "PUT"}, {"body", bj::object{}}, {"if_match", 7}},
       "Harlo",
       nullptr,
       origin,
       token_,
       kOnlyGetPut},
      {"an extra key",
       {{"method", "GET"}, {"revision", 7}},
       "Harlo",
       nullptr,
       origin,
       token_,
       kBadRequest},
      {"a body with a third key",
       {{"method", "PUT"},
        {"if_match", "\"7\""},
        {"body", {{"protocol", kProtocol}, {"data", bj::object{}}, {"extra", 1}}}},
       "Harlo",
       nullptr,
       origin,
       token_,
       kBadRequest},
      {"an array as data", put("\"7\"", bj::array{1}), "Harlo", nullptr, origin, token_,
       kBadRequest},
      {"another protocol",
       {{"method", "PUT"},
        {"if_match", "\"7\""},
        {"body", {{"protocol", "morvel-member-profile-2"}, {"data", bj::object{}}}}},
       "Harlo",
       nullptr,
       origin,
       token_,
       kBadRequest},
      {"unquoted if_match", put("7", bj::object{}), "Harlo", nullptr, origin, token_,
       "If-Match moet een geciteerde revisie bevatten"},
      {"one quote", put("\"", bj::object{}), "Harlo", nullptr, origin, token_,
       "If-Match moet een geciteerde revisie bevatten"},
      {"empty quotes", put("\"\"", bj::object{}), "Harlo", nullptr, origin, token_, kBadIfMatch},
      {"7a", put("\"7a\"", bj::object{}), "Harlo", nullptr, origin, token_, kBadIfMatch},
      {"21 digits", put("\"" + std::string(21, '1') + "\"", bj::object{}), "Harlo", nullptr, origin,
       token_, kBadIfMatch},
      {"7 passes", put("\"7\"", bj::object{}), "Harlo", nullptr, other_origin, token_, kIdentity},
      {"20 zeros pass", put("\"" + std::string(20, '0') + "\"", bj::object{}), "Harlo", nullptr,
       other_origin, token_, kIdentity},
      {"a body at its limit", put("\"7\"", sized(kMaxBodyBytes)), "Harlo", nullptr, other_origin,
       token_, kIdentity},
      {"a body one byte over", put("\"7\"", sized(kMaxBodyBytes + 1)), "Harlo", nullptr, origin,
       token_, "Profielgegevens zijn te groot"},
      {"another origin", get(), "Harlo", nullptr, other_origin, token_, kIdentity},
      {"a 77-character token", get(), "Harlo", nullptr, origin, token_.substr(1), kIdentity},
      {"a token with other characters", get(), "Harlo", nullptr, origin,
       std::string(morvel_cloud::kTokenPrefix) + std::string(64, 'g'), kIdentity},
      {"a 161-byte member", get(), long_member, nullptr, origin, token_, kIdentity},
      {"no ticket and harlo", get(), "harlo", nullptr, origin, token_,
       "Persoonlijke profielgebruiker ontbreekt"},
      {"no ticket and no member", get(), "", nullptr, origin, token_,
       "Persoonlijke profielgebruiker ontbreekt"},
      {"a payload with an extra key", get(), "", &extra_key, origin, token_,
       "Lokaal toegangsticket ongeldig"},
      {"a writable setlist ticket", get(), "", &writable_setlist, origin, token_, kForeign},
      {"a mix ticket of another member", get(), "Harlo", &other_mix, origin, token_, kForeign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answered =
        request(data_.path(), c.origin, c.token, c.member, kIn, c.ticket, c.input);
    ASSERT_FALSE(answered.has_value()) << bj::serialize(*answered);
    EXPECT_EQ(answered.error(), c.sentence);
  }
  // Looked at once, after all rows: not one of them may have reached the server.
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(MemberProfileTest, TicketsOfAnotherNamespaceOrServiceAreRefused) {
  const LocalAccess mix = ticket("mix", "Harlo", true);
  const LocalAccess other_service = ticket("recorder", "Harlo", true);
  const LocalAccess setlist = ticket("setlist", "library", false);
  const std::optional<std::string> elsewhere = std::string("andere-band");
  // Every row must have the same tuple type, which is why the missing namespace is spelled out as
  // an empty optional string. The first three rows use an acceptable ticket with a namespace or
  // member that does not fit it; the last has a fitting namespace and member but an unknown
  // service.
  for (const auto& [name, with, member, space] :
       {std::tuple{"mix ticket in another namespace", &mix, "Harlo", elsewhere},
        std::tuple{"setlist ticket without a namespace", &setlist, "",
                   std::optional<std::string>()},
        std::tuple{"setlist ticket with a member", &setlist, "Harlo", kIn},
        std::tuple{"another service", &other_service, "Harlo", kIn}}) {
    SCOPED_TRACE(name);
    const Result<bj::value> answered = ask(get(), member, with, space);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), "Lokaal ticket hoort niet bij dit profiel");
  }
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(MemberProfileTest, SendsTheBearerTheGrantAndTheQuotedRevision) {
  const LocalAccess mix = ticket("mix", "Harlo", true);
  const std::string grant = mix.profile_grant_header().value();
  // The profile is bound to the token together with this grant, so the endpoint finds it only when
  // the header carries exactly this ticket.
  profiles_.bind(token_, grant, "morvel", "Harlo");
  profiles_.store("morvel", "Harlo", 7, R"({"theme":"donker"})");
  // The quoted 7 matches the stored revision. Only the presence of an answer is asserted here; the
  // request as the server saw it is examined below.
  ASSERT_TRUE(ask(put("\"7\"", {{"theme", "licht"}}), "Harlo", &mix).has_value());
  const std::vector<SeenRequest> seen = stand_in_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/api/bandapp/v1/member-profile");
  EXPECT_EQ(seen[0].host, "app.morvel.nl");
  EXPECT_EQ(seen[0].authorization, "Bearer " + token_);
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].if_match, "\"7\"");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The body goes out in canonical form with sorted keys: "data" comes before "protocol", though
  // put() lists them the other way round.
  EXPECT_EQ(seen[0].body, R"({"data":{"theme":"licht"},"protocol":"morvel-member-profile-1"})");
  // The grant is the whole ticket as compact JSON in unpadded URL-safe Base64.
  const std::optional<std::vector<std::uint8_t>> decoded =
      morvel_base::base64::decode_url(seen[0].profile_grant);
  ASSERT_TRUE(decoded.has_value()) << seen[0].profile_grant;
  // The keys must be inserted in this order, because the comparison below is on text and not on
  // parsed values.
  const bj::object compact{{"payload", mix.payload},
                           {"signature", mix.signature},
                           {"certificate", mix.certificate},
                           {"intermediate", mix.intermediate}};
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bj::serialize(compact));
  // A request without a ticket must leave the grant header empty. has_value() says only that an
  // answer came back, whatever its status.
  EXPECT_TRUE(ask(get()).has_value());
  EXPECT_EQ(stand_in_.requests().at(1).profile_grant, "");
}

TEST_F(MemberProfileTest, AGetThatPassesItsCheckIsAnsweredAndCached) {
  profiles_.bind(token_, "", "morvel", "Harlo");
  profiles_.store("morvel", "Harlo", 3, R"({"theme":"donker"})");
  const Result<bj::value> answered = ask(get());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  const bj::value envelope = bj::parse(*profiles_.envelope("morvel", "Harlo"));
  // Comparing the whole object also proves that a live answer carries no "cached" or "offline"
  // key.
  EXPECT_EQ(*answered, bj::value({{"status", 200}, {"value", envelope}, {"via_bridge", false}}));
  ASSERT_TRUE(cached().has_value());
  EXPECT_EQ(*cached(), envelope);
  EXPECT_FALSE(cached("Varnel").has_value());
}

TEST_F(MemberProfileTest, EnvelopesOfAnotherIdentityAreRefusedAndNotCached) {
  const std::string good = profile_envelope("morvel", "Harlo", 3, "{}");
  // Each text departs from the good envelope in one respect: a revision that is negative,
  // fractional or a string, data that is no object, another protocol, an overlong or different
  // namespace, another member. The last is not an object at all.
  const std::string cases[] = {
      R"({"protocol":"morvel-member-profile-1","namespace":"morvel","member":"Harlo","revision":-1,"data":{}})",
      R"({"protocol":"morvel-member-profile-1","namespace":"morvel","member":"Harlo","revision":1.5,"data":{}})",
      R"({"protocol":"morvel-member-profile-1","namespace":"morvel","member":"Harlo","revision":"1","data":{}})",
      R"({"protocol":"morvel-member-profile-1","namespace":"morvel","member":"Harlo","revision":1,"data":[]})",
      R"({"protocol":"morvel-member-profile-2","namespace":"morvel","member":"Harlo","revision":1,"data":{}})",
      profile_envelope(std::string(161, 'n'), "Harlo", 1, "{}"),
      profile_envelope("andere-band", "Harlo", 1, "{}"),
      profile_envelope("morvel", "Varnel", 1, "{}"),
      R"([1])",
  };
  for (const std::string& envelope : cases) {
    // Cut to 120 characters to keep the trace readable; the envelope with the 161-character
    // namespace is longer.
    SCOPED_TRACE(envelope.substr(0, 120));
    answer_with(json_answer("200 OK", envelope));
    const Result<bj::value> answered = ask(get());
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), kForeignProfile);
  }
  // Not merely an empty cache: none of the refused envelopes may have created the file.
  EXPECT_FALSE(cache_exists());
  // The same check passes the one that fits.
  answer_with(json_answer("200 OK", good));
  EXPECT_TRUE(ask(get()).has_value());
  EXPECT_TRUE(cache_exists());
}

TEST_F(MemberProfileTest, OtherStatusesTravelInTheAnswerAfterOneRequest) {
  const std::string body = R"({"error":"Niet gevonden"})";
  // A status outside the profile's own flow is handed to the caller with its parsed body and is
  // not turned into an error. The 302 points back at the same endpoint, so a client that followed
  // it would show up as a second request.
  for (const auto& [status, raw] :
       {std::pair{404, json_answer("404 Not Found", body)},
        std::pair{302, http_answer("302 Found", body,
                                   "Content-Type: application/json\r\nLocation: "
                                   "https://app.morvel.nl/api/bandapp/v1/member-profile\r\n")}}) {
    SCOPED_TRACE(status);
    // Cleared in each round, so that the count below covers this status alone.
    stand_in_.clear_requests();
    answer_with(raw);
    const Result<bj::value> answered = ask(get());
    ASSERT_TRUE(answered.has_value()) << answered.error();
    EXPECT_EQ(*answered,
              bj::value({{"status", status}, {"value", bj::parse(body)}, {"via_bridge", false}}));
    EXPECT_EQ(stand_in_.requests().size(), 1u);
  }
  // Neither body is a profile envelope, so nothing may have been stored.
  EXPECT_FALSE(cache_exists());
}

TEST_F(MemberProfileTest, AnswersAreReadUpToTheirLimitAndNoFurther) {
  // A valid envelope whose text is exactly `size` bytes.
  const auto envelope_of = [](std::size_t size) {
    // As with the request body, the envelope is measured with an empty "x" and filled up with
    // one-byte letters, so the two texts below differ by exactly one byte around the limit.
    const std::size_t bare = profile_envelope("morvel", "Harlo", 1, R"({"x":""})").size();
    return profile_envelope("morvel", "Harlo", 1,
                            R"({"x":")" + std::string(size - bare, 'p') + R"("})");
  };
  // 524,288 bytes is 512 KiB, the largest answer that is accepted.
  const std::string at_limit = envelope_of(524'288);
  const std::string over = envelope_of(524'289);
  struct Case {
    std::string name, raw;
    std::optional<std::string_view> sentence;
  };
  // The limit is tried with and without a Content-Length, because a chunked answer reveals its
  // size only while it is being read. The cut-off body promises 4,096 bytes and delivers 12, which
  // must be told apart from invalid JSON.
  const Case cases[] = {
      {"an empty 200", json_answer("200 OK", ""), "Online profielantwoord is ongeldig"},
      {"not JSON", json_answer("200 OK", "<html>"), "Online profielantwoord is ongeldig"},
      {"524,288 bytes", json_answer("200 OK", at_limit), std::nullopt},
      {"524,289 bytes", json_answer("200 OK", over), "Online profielantwoord is te groot"},
      {"524,289 bytes without a length", morvel_test_support::chunked_answer(over),
       "Online profielantwoord is te groot"},
      {"524,288 bytes without a length", morvel_test_support::chunked_answer(at_limit),
       std::nullopt},
      {"a body cut off", morvel_test_support::announced_answer(4096, R"({"protocol":)"),
       "Online profielantwoord onderbroken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.raw);
    const Result<bj::value> answered = ask(get());
    if (c.sentence.has_value()) {
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error(), *c.sentence);
    } else {
      ASSERT_TRUE(answered.has_value()) << answered.error();
      // The accepted rows both carry the text at the limit, so comparing with it shows that no
      // byte was lost.
      EXPECT_EQ(answered->at("value"), bj::parse(at_limit));
    }
  }
}

// Follows one profile through its revisions: creation gives 1, a change made elsewhere sets 5, a
// PUT based on 1 conflicts, and a PUT based on 5 gives 6.
TEST_F(MemberProfileTest, APutIsCachedWhenAcceptedAndNeverWhenItConflicts) {
  profiles_.bind(token_, "", "morvel", "Harlo");
  // Revision 0 stands for a profile that does not exist yet; the endpoint answers 201 and counts
  // it as revision 1.
  const Result<bj::value> created = ask(put("\"0\"", {{"theme", "donker"}}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->at("status"), bj::value(201));
  EXPECT_EQ(created->at("value").at("revision"), bj::value(1));
  EXPECT_EQ(*cached(), created->at("value"));

  // A stale revision: the service's envelope comes back with 409 and the cache keeps the last
  // confirmed one.
  profiles_.store("morvel", "Harlo", 5, R"({"theme":"elders"})");
  const Result<bj::value> stale = ask(put("\"1\"", {{"theme", "licht"}}));
  ASSERT_TRUE(stale.has_value()) << stale.error();
  // A conflict is an answer and not an error, because the caller needs the newer envelope in it.
  // The cache stays at revision 1, since this client's write was not confirmed.
  EXPECT_EQ(stale->at("status"), bj::value(409));
  EXPECT_EQ(stale->at("value").at("revision"), bj::value(5));
  EXPECT_EQ(*cached(), created->at("value"));

  const Result<bj::value> replaced = ask(put("\"5\"", {{"theme", "licht"}}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->at("status"), bj::value(200));
  EXPECT_EQ(cached()->at("revision"), bj::value(6));
  EXPECT_EQ(cached()->at("data"), bj::value({{"theme", "licht"}}));

  // An answer of another identity, with any of the statuses that carry an envelope.
  const bj::value before = *cached();
  // All three statuses may carry an envelope, so the identity check must cover each of them.
  // Member Varnel in the answer to a request for Harlo is the only mismatch.
  for (const std::string_view status : {"200 OK", "201 Created", "409 Conflict"}) {
    SCOPED_TRACE(status);
    answer_with(json_answer(status, profile_envelope("morvel", "Varnel", 9, "{}")));
    const Result<bj::value> foreign = ask(put("\"6\"", bj::object{}));
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), "Online profielantwoord hoort bij een andere gebruiker of brug");
  }
  // A PUT answer without a protocol is passed on unchecked.
  answer_with(json_answer("200 OK", R"({"ok":true})"));
  const Result<bj::value> bare = ask(put("\"6\"", bj::object{}));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->at("value"), bj::value({{"ok", true}}));
  // Passing an answer on does not confirm it as a profile: {"ok":true} reached the caller but left
  // revision 6 in the cache.
  EXPECT_EQ(*cached(), before);
}

TEST_F(MemberProfileTest, OfflineAGetAnswersTheLastConfirmedCopy) {
  const LocalAccess setlist = ticket("setlist", "library", false);
  const std::string grant = setlist.profile_grant_header().value();
  // The profile is bound both to the plain token and to the token with the ticket, yet only the
  // plain route is used while the server runs. The ticket's scope therefore has nothing cached
  // later on.
  profiles_.bind(token_, "", "morvel", "Harlo");
  profiles_.bind(token_, grant, "morvel", "Harlo");
  profiles_.store("morvel", "Harlo", 3, R"({"theme":"donker"})");
  ASSERT_TRUE(ask(get()).has_value());
  const bj::value envelope = bj::parse(*profiles_.envelope("morvel", "Harlo"));
  // From here on connections fail, so whatever request() returns must come from the cache file.
  stand_in_.stop();

  const Result<bj::value> offline = ask(get());
  ASSERT_TRUE(offline.has_value()) << offline.error();
  // Compared as text, so the order of the keys is fixed as well. The status is 503 even though a
  // copy is supplied; the caller finds the profile under "cached" and not under "value".
  EXPECT_EQ(bj::serialize(*offline),
            R"({"status":503,"value":{"error":"Offline; opgeslagen rechten blijven behouden"},)"
            R"("cached":)" +
                morvel_base::json::canonical_text(envelope) +
                R"(,"offline":true,"via_bridge":false})");
  // Another link or another scope has nothing cached; a PUT is never answered from the cache.
  const Result<bj::value> other_token =
      request(data_.path(), kServiceOrigin, sync_token('b'), "Harlo", kIn, nullptr, get());
  ASSERT_FALSE(other_token.has_value());
  EXPECT_EQ(other_token.error(), kGetUnreachable);
  const Result<bj::value> other_scope = ask(get(), "", &setlist);
  ASSERT_FALSE(other_scope.has_value());
  EXPECT_EQ(other_scope.error(), kGetUnreachable);
  // The PUT fails although a cached copy exists, and with a sentence of its own, so the caller
  // cannot mistake the old copy for a saved change.
  const Result<bj::value> written = ask(put("\"3\"", bj::object{}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Online profielopslag niet bereikbaar");
}

// cached_identity() answers who a ticket belongs to from the cache alone. It accepts only a
// read-only setlist ticket with a UUID as its id, and it knows the member only after a successful
// GET through that very ticket.
TEST_F(MemberProfileTest, AReadOnlyTicketIsBoundOnceAGetThroughItWasCached) {
  const LocalAccess setlist = ticket("setlist", "library", false);
  const LocalAccess not_uuid = ticket("setlist", "library", false, "ticket-7");
  const LocalAccess mix = ticket("mix", "Harlo", true);
  const LocalAccess writable = ticket("setlist", "library", true);
  for (const auto& [name, with] :
       {std::pair{"an id that is no UUID", &not_uuid}, std::pair{"a mix ticket", &mix},
        std::pair{"a writable setlist ticket", &writable}}) {
    SCOPED_TRACE(name);
    const auto identity = cached_identity(data_.path(), token_, *with);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error(), "Lokaal Diredaditicket ongeldig");
  }
  const auto malformed = cached_identity(data_.path(), token_.substr(1), setlist);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error(), "Profielkoppeling ongeldig");
  // The ticket and token are both acceptable here; the one thing lacking is an earlier GET through
  // the ticket.
  const auto before = cached_identity(data_.path(), token_, setlist);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(),
            "Persoonlijke Diredadigebruiker nog niet aan deze lokale koppeling gebonden");

  // A GET without the ticket binds nothing to it; one through it does.
  profiles_.bind(token_, "", "morvel", "Harlo");
  // The ticket leads to Varnel while the bare token leads to Harlo, so the name found later
  // reveals which of the two requests made the binding.
  profiles_.bind(token_, setlist.profile_grant_header().value(), "morvel", "Varnel");
  profiles_.store("morvel", "Harlo", 1, "{}");
  profiles_.store("morvel", "Varnel", 2, "{}");
  ASSERT_TRUE(ask(get()).has_value());
  EXPECT_FALSE(cached_identity(data_.path(), token_, setlist).has_value());
  const Result<bj::value> through = ask(get(), "", &setlist);
  ASSERT_TRUE(through.has_value()) << through.error();
  const auto bound = cached_identity(data_.path(), token_, setlist);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(*bound, std::pair(std::string("morvel"), std::string("Varnel")));
  // A binding belongs to the token as well as the ticket: the same ticket under another token is
  // unknown.
  EXPECT_FALSE(cached_identity(data_.path(), sync_token('b'), setlist).has_value());
}

// --- The cache file ---

class MemberProfileCache : public ::testing::Test {
 protected:
  fs::path file() const { return data_.path() / kCacheFile; }
  // Reads at most 1 MiB (1 << 20 bytes); value() throws if the file cannot be read, which fails
  // the test.
  std::string bytes() const { return morvel_base::files::read_file(file(), 1 << 20).value(); }
  // Writes a revision 1 envelope straight into the cache. The null pointer means no local ticket,
  // so the entry lands in the native scope that holds() searches.
  void store(std::string_view space, std::string_view member = "Harlo", std::string data = "{}") {
    cache_write(data_.path(), token_, nullptr,
                bj::parse(profile_envelope(std::string(space), std::string(member), 1, data)));
  }
  bool holds(std::string_view space, std::string_view member = "Harlo") const {
    return cache_read(data_.path(), token_, member, std::string(space), kNativeScope).has_value();
  }
  // Lists everything in the folder, not just the cache file, so that a temporary file left behind
  // by a write is noticed.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data_.path())) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  const TempFolder data_{"member-profile-cache"};
  const std::string token_ = sync_token('c');
};

TEST_F(MemberProfileCache, KeepsThirtyTwoDocumentsAndDropsTheSmallestKey) {
  // Numbers 10 to 41 fill all 32 places. Two digits throughout keep the order of the keys as text
  // equal to the order of the numbers.
  for (int i = 10; i < 42; ++i) {
    store("band-" + std::to_string(i));
  }
  // The thirty-third document pushes out the smallest key, band-10, which leaves 11 to 41 and 99.
  // Which entry goes depends on its key and not on its age.
  store("band-99");
  EXPECT_FALSE(holds("band-10"));
  EXPECT_TRUE(holds("band-11"));
  EXPECT_TRUE(holds("band-99"));
  // A new document whose key is the smallest is the one that goes.
  store("band-00");
  EXPECT_FALSE(holds("band-00"));
  // The entries from 11 on must have survived the attempt to add band-00, so a rejected newcomer
  // costs no other document its place.
  for (int i = 11; i < 42; ++i) {
    EXPECT_TRUE(holds("band-" + std::to_string(i))) << i;
  }
  const bj::value cache = bj::parse(bytes());
  EXPECT_EQ(cache.at("version"), bj::value(1));
  EXPECT_EQ(cache.at("documents").as_object().size(), kMaxCacheDocuments);
}

// Without a namespace the member decides; with an empty member the namespace does, and only
// a valid envelope counts. Both take the smallest key of the link and scope first.
TEST_F(MemberProfileCache, LooksUpByMemberOrByNamespaceAlone) {
  // Stored with zebra first, so a lookup that returned the oldest entry would give zebra and fail;
  // the smallest key gives alpha.
  store("zebra", "Harlo", R"({"n":1})");
  store("alpha", "Harlo", R"({"n":2})");
  store("alpha", "Varnel", R"({"n":3})");
  const auto by_member = cache_read(data_.path(), token_, "Harlo", std::nullopt, kNativeScope);
  ASSERT_TRUE(by_member.has_value());
  EXPECT_EQ(by_member->at("namespace"), bj::value("alpha"));
  const auto by_namespace =
      cache_read(data_.path(), token_, "", std::string("alpha"), kNativeScope);
  ASSERT_TRUE(by_namespace.has_value());
  // Harlo and Varnel both have an entry in alpha, and Harlo sorts first.
  EXPECT_EQ(by_namespace->at("member"), bj::value("Harlo"));
  EXPECT_FALSE(cache_read(data_.path(), token_, "Ravik", std::nullopt, kNativeScope).has_value());
  // The member exists under this token, but only in the native scope; leaving out the namespace
  // must not widen the search to other scopes.
  EXPECT_FALSE(cache_read(data_.path(), token_, "Harlo", std::nullopt, "local:x:y").has_value());
  EXPECT_FALSE(
      cache_read(data_.path(), sync_token('d'), "Harlo", std::nullopt, kNativeScope).has_value());
}

TEST_F(MemberProfileCache, IsPrivateAndLeavesNoTemporaryFile) {
  store("morvel");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask removes the file type and keeps the permission and special bits, so the file must be
  // readable and writable for its owner and nobody else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kCacheFile)});
  const std::string key = *cache_key(token_, "morvel", "Harlo", kNativeScope);
  // Four parts joined by zero bytes: the token's SHA-256 in hex, the scope, the namespace and the
  // member. The token itself does not appear. The zero bytes are built as one-character strings
  // because a "\0" literal would be appended as empty text.
  EXPECT_EQ(key, morvel_base::sha256::hex(token_) + std::string(1, '\0') + "native" +
                     std::string(1, '\0') + "morvel" + std::string(1, '\0') + "Harlo");
  EXPECT_TRUE(bj::parse(bytes()).at("documents").as_object().contains(key));
}

TEST_F(MemberProfileCache, AFileOverItsLimitIsIgnoredAndReplacedByTheNextWrite) {
  store("morvel");
  std::string text = bytes();
  // Trailing spaces leave the JSON valid, so the file can be rejected for its size alone: one byte
  // over the limit.
  text += std::string(kMaxCacheBytes + 1 - text.size(), ' ');
  ASSERT_TRUE(
      morvel_base::files::write_atomically(file(), text, morvel_base::files::Privacy::Private)
          .has_value());
  // The entry is still in the text, but a reader must not use a file over the limit.
  EXPECT_FALSE(holds("morvel"));
  store("andere-band");
  EXPECT_TRUE(holds("andere-band"));
  EXPECT_FALSE(holds("morvel"));
  // The write started from an empty cache and did not carry the padded contents over, so the new
  // file holds one small document.
  EXPECT_LT(bytes().size(), 1000u);
}

TEST_F(MemberProfileCache, AWriteThatWouldPassItsLimitLeavesTheFileAsItWas) {
  store("morvel");
  const std::string before = bytes();
  // The value of "x" alone already has the full permitted size, so with the envelope around it the
  // file would pass the limit. The earlier file must stay byte for byte the same.
  store("andere-band", "Harlo", R"({"x":")" + std::string(kMaxCacheBytes, 'x') + R"("})");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(holds("andere-band"));
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kCacheFile)});
}

TEST_F(MemberProfileCache, AFailedRenameRemovesItsTemporaryFile) {
  // A file cannot be renamed over a directory, and this one is not even empty, so the last step of
  // the write is sure to fail after the temporary file was made.
  fs::create_directory(file());
  std::ofstream(file() / "inside") << "keep";
  store("morvel");
  EXPECT_TRUE(fs::is_directory(file()));
  // The directory bears the cache file's name, so it is the single entry expected; a second name
  // would be the leftover temporary file.
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kCacheFile)});
}

// Each write reads the file, adds a document and replaces the whole file. Without mutual exclusion
// two writers could start from the same contents and one document would vanish. Eight documents
// stay well below the limit of 32, so none may be dropped for lack of room.
TEST_F(MemberProfileCache, EightWritersAtOnceLoseNothing) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] { store("band-" + std::to_string(i)); });
  }
  for (std::thread& writer : writers) {
    // All threads are joined before the checks, so the result no longer depends on timing.
    writer.join();
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(holds("band-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kCacheFile)});
}

TEST_F(MemberProfileCache, ADamagedFileReadsAsEmpty) {
  // The cases are an unknown version, missing documents, documents that are no object, a version
  // that is a floating-point number, and text that is no JSON. The write after each shows that
  // damage does not block the cache for good; the next round overwrites the repaired file.
  for (const std::string_view text :
       {R"({"version":2,"documents":{}})", R"({"version":1})", R"({"version":1,"documents":[]})",
        R"({"version":1.0,"documents":{}})", "nicht json"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(
        morvel_base::files::write_atomically(file(), text, morvel_base::files::Privacy::Private)
            .has_value());
    EXPECT_FALSE(holds("morvel"));
    store("morvel");
    EXPECT_TRUE(holds("morvel"));
  }
}

// --- The page's task, in a runtime the test builds ---

constexpr std::string_view kSuiteProfile =
    R"({"version":1,"namespace":"morvel","member":"Harlo",)"
    R"("installation_id":"5f0c2a9e-8b1d-4e6f-a3c7-9d2b4e6f8a10",)"
    R"("device_id":"8e4a6c2f-1d3b-4f5a-9c7e-0b2d4f6a8c31"})";

class MemberProfileCloudTask : public MemberProfileTest {
 protected:
  void SetUp() override {
    app_.data_dir = data_.path();
    auto controller = morvel_show_core::Controller::create(data_.path() / "library.json");
    ASSERT_TRUE(controller.has_value()) << controller.error();
    // Shared ownership is needed because the cloud service below receives the same guarded
    // controller that the runtime holds.
    app_.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
        std::string(kControllerPoisoned), std::move(*controller));
    // Written before the service is created from this path, so the service starts out enabled and
    // linked with the fixture's token.
    std::ofstream(data_.path() / "cloud.json")
        << R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" << token_ << R"("})";
    // The online library's own rounds go nowhere: only the profile exchange reaches the
    // stand-in.
    auto cloud = morvel_cloud::Service::create(
        app_.controller, data_.path() / "cloud.json",
        morvel_cloud::Transport{morvel_test_support::closed_port(), stand_in_.ca_file()});
    ASSERT_TRUE(cloud.has_value()) << cloud.error();
    app_.cloud = *cloud;
    app_.activity = activity::Activity::create([](bool) {});
    profiles_.bind(token_, "", "morvel", "Harlo");
  }
  void TearDown() override {
    stand_in_.set_on_request(nullptr);
    stand_in_.stop();
  }
  void write_suite_profile(std::string_view text) {
    ASSERT_TRUE(morvel_base::files::write_atomically(data_.path() / "suite-profile.json", text,
                                                     morvel_base::files::Privacy::Private)
                    .has_value());
  }
  // The epoch is read at the moment of the call. Should it move on before the answer arrives, the
  // task must discard the result.
  Result<bj::value> task(bj::value body) {
    return cloud_task(app_, std::move(body), app_.activity->epoch());
  }

  // Replaces the monotonic clock so that tests can let hours pass at once. It stands before
  // `app_`, and so is in place before SetUp() creates the activity and is removed after the
  // runtime is gone.
  morvel_base::clock::ScopedMonotonicClock monotonic_{
      std::chrono::steady_clock::time_point(std::chrono::hours(100))};
  AppRuntime app_;
};

TEST_F(MemberProfileCloudTask, ReadsAndReplacesTheSuiteProfilesMember) {
  // No suite-profile.json exists yet, so the task has no member to ask for, although token and
  // link are in order.
  const Result<bj::value> none = task(get());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Kies eerst je bestaande persoonlijke Diredadigebruiker");

  ASSERT_NO_FATAL_FAILURE(write_suite_profile(kSuiteProfile));
  const Result<bj::value> missing = task(get());
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // The member is known and bound, but nothing is stored for it yet. The 404 is passed on as an
  // answer, and revision 0 is then the right one to create with.
  EXPECT_EQ(missing->at("status"), bj::value(404));
  const Result<bj::value> created = task(put("\"0\"", {{"theme", "donker"}}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->at("status"), bj::value(201));
  const Result<bj::value> read = task(get());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at("value").at("data"), bj::value({{"theme", "donker"}}));
  EXPECT_EQ(stand_in_.requests().back().authorization, "Bearer " + token_);

  // Switching the link off must stop the exchange even though the file with the token is still
  // there.
  ASSERT_TRUE(app_.cloud->api("cloud/settings", {{"enabled", false}}).has_value());
  const Result<bj::value> off = task(get());
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(),
            "Online bibliotheek niet gekoppeld; persoonlijke profielsync blijft lokaal bewaard");
}

TEST_F(MemberProfileCloudTask, DropsAnAnswerWhenTheIdentityOrTheLinkChangedMeanwhile) {
  // The same profile with another member. Replacing just these five letters keeps the JSON valid,
  // so the case tests a changed identity and not a damaged file.
  const std::string renamed = [] {
    std::string text(kSuiteProfile);
    text.replace(text.find("Harlo"), 5, "Varnel");
    return text;
  }();
  struct Case {
    std::string_view name;
    std::function<void()> meanwhile;
    std::string_view sentence;
  };
  const fs::path suite_file = data_.path() / "suite-profile.json";
  // Every action runs while the PUT is under way, after the task has taken its identity and link,
  // and alters one of them before the answer is judged.
  const Case cases[] = {
      {"the member changed",
       [&] {
         (void)morvel_base::files::write_atomically(suite_file, renamed,
                                                    morvel_base::files::Privacy::Private);
       },
       "Gebruiker of online koppeling gewijzigd; profielantwoord genegeerd"},
      {"the profile is gone", [&] { fs::remove(suite_file); }, "Bandidentiteit gewijzigd"},
      {"the link went off",
       [&] {
         (void)app_.cloud->api("cloud/settings", {{"enabled", false}});
       },
       "Gebruiker of online koppeling gewijzigd; profielantwoord genegeerd"},
  };
  // The service accepts the PUT in each round even though the task discards the answer, so the
  // rounds send 0, 1 and 2 and the stored revision becomes 1, 2 and 3.
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before may have changed or removed the profile, or switched the link off, so both
    // are put back before the request.
    ASSERT_NO_FATAL_FAILURE(write_suite_profile(kSuiteProfile));
    ASSERT_TRUE(app_.cloud->api("cloud/settings", {{"enabled", true}}).has_value());
    stand_in_.set_on_request(c.meanwhile);
    const std::string if_match = "\"" + std::to_string(revision) + "\"";
    const Result<bj::value> answered = task(put(if_match, {{"step", revision}}));
    // Removed before the assertions, which may leave the test early.
    stand_in_.set_on_request(nullptr);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), c.sentence);
    // What the service confirmed is cached all the same.
    ++revision;
    // The cache follows what the service confirmed for Harlo, so a dropped answer does not leave
    // the local copy behind the server's revision.
    ASSERT_TRUE(cached().has_value());
    EXPECT_EQ(cached()->at("revision"), bj::value(revision));
  }
}

TEST_F(MemberProfileCloudTask, APauseDuringTheRequestMakesItStale) {
  ASSERT_NO_FATAL_FAILURE(write_suite_profile(kSuiteProfile));
  stand_in_.set_on_request([this] {
    // Six hours without activity let expire() succeed, which moves the epoch on while the request
    // is still waiting for its answer. The task compares it with the one it was given and reports
    // the answer as stale.
    monotonic_.advance(std::chrono::hours(6));
    EXPECT_TRUE(app_.activity->expire());
  });
  const Result<bj::value> answered = task(get());
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), activity::kStale);
}

// The router answers the path while the application sleeps, and the task's guard refuses.
TEST_F(MemberProfileCloudTask, TheRouterRunsTheTaskWithTheEpochOfTheCall) {
  ASSERT_NO_FATAL_FAILURE(write_suite_profile(kSuiteProfile));
  profiles_.store("morvel", "Harlo", 4, "{}");
  // While the application is awake the route gives the same result as calling the task directly,
  // here revision 4 from the stored profile.
  const Result<bj::value> read = show_api(app_, "member-profile/cloud", get());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at("value").at("revision"), bj::value(4));
  // A call without a body is refused like an object without "method" and does not count as a GET.
  const Result<bj::value> empty = show_api(app_, "member-profile/cloud", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Profielhandeling ontbreekt");

  // This time the pause comes before the call, so nothing changes during it; a sleeping
  // application alone must be enough for a refusal.
  monotonic_.advance(std::chrono::hours(6));
  ASSERT_TRUE(app_.activity->expire());
  const Result<bj::value> asleep = show_api(app_, "member-profile/cloud", get());
  ASSERT_FALSE(asleep.has_value());
  EXPECT_EQ(asleep.error(), activity::kStale);
}

// --- Another server's answer: openssl s_server -WWW ---

TEST_F(MemberProfileTest, AGetFromOpensslsWwwServerIsReadCheckedAndCached) {
  const TempFolder served{"member-profile-www"};
  // The folders repeat the path of the endpoint, because this server maps the request target to a
  // file below `served`.
  fs::create_directories(served.path() / "api/bandapp/v1");
  const std::string envelope = profile_envelope("morvel", "Harlo", 2, R"({"theme":"donker"})");
  // The temporary stream is closed at the end of the statement, so the whole envelope is on disk
  // before the server starts.
  std::ofstream(served.path() / "api/bandapp/v1/member-profile") << envelope;
  const fs::path identity = online_.path() / "identity.pem";
  stand_in_.write_identity(identity);
  const WwwServer server(served.path(), identity);
  ASSERT_NE(server.port(), 0);
  const ScopedEnv port(morvel_cloud::kPortVariable, std::to_string(server.port()));
  const Result<bj::value> answered = ask(get());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(*answered,
            bj::value({{"status", 200}, {"value", bj::parse(envelope)}, {"via_bridge", false}}));
  ASSERT_TRUE(cached().has_value());
  EXPECT_EQ(*cached(), bj::parse(envelope));
}

}  // namespace
}  // namespace morvel_setlist_app_lib::member_profile
