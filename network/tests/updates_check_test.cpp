#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "network/src/updates.h"
#include "network/tests/update_fixture.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"

namespace morvel_network::updates {
namespace {

namespace bj = boost::json;
using morvel_test_support::http_answer;
using morvel_test_support::ScopedEnv;

// 64 hexadecimal digits, the written length of a SHA-256. The letters are lower case, so the
// digest test can turn them into capitals and see a difference.
constexpr std::string_view kSha =
    "4f6d2cbf0c1a9a7e3b5d8e2f6a1c0b9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b";

// The default file suits mac; an entry for windows needs an .exe to be chosen. The version in the
// file name is not held against `version`: the 1.9.9 entry below keeps the 0.9.57 file and is
// accepted.
bj::object release(std::string_view platform, std::string_view version,
                   std::string_view file = "MORVEL_diredadi_0.9.57.zip") {
  return bj::object{
      {"app", "diredadi"},  {"platform", platform},
      {"version", version}, {"url", "https://app.morvel.nl/downloads/" + std::string(file)},
      {"size", 1000},       {"sha256", kSha}};
}

// `schema` is a JSON value and not an int, so that a case can pass "1" or 1.0, which must both be
// refused.
std::string index_of(const bj::array& releases, const bj::value& schema = 1) {
  return bj::serialize(bj::object{{"schema", schema}, {"releases", releases}});
}

using UpdateCheck = UpdateStandIn;

// Folds both outcomes into one text, so a table needs one expected column. The canonical text has
// a fixed key order, so the order in which an answer was built does not matter.
std::string answer_text(const Result<bj::value>& answer) {
  return answer.has_value() ? morvel_base::json::canonical_text(*answer) : answer.error();
}

TEST_F(UpdateCheck, TheIndexIsReadStrictlyAndOneReleaseChosen) {
  const bj::array one{release("mac", "0.9.57")};
  std::string exact = index_of(one);
  // Spaces after the document are allowed, so the padded index is still valid at exactly the
  // limit, and the case with one space more fails on its size alone.
  exact.append(kMaxIndexBytes - exact.size(), ' ');
  bj::array twenty_one;
  // All 21 are for windows while the check asks for mac, so the count is judged over the whole
  // list, before the platform is looked at.
  for (int i = 0; i < 21; ++i) {
    twenty_one.push_back(release("windows", "0.9.57", "a.exe"));
  }
  // Version and address are both broken. As the entry is for another platform, it must not spoil
  // the answer for mac.
  bj::object broken_other = release("windows", "nope", "..exe");
  const std::string available =
      R"({"current":"0.9.56","fallback":"https://app.morvel.nl/apps/downloads/","release":{"app":"diredadi","platform":"mac","sha256":")" +
      std::string(kSha) +
      R"(","size":1000,"url":"https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip","version":"0.9.57"},"status":"available"})";
  bj::object extra = release("mac", "0.9.57");
  extra["notes"] = "ignored";
  struct Case {
    const char* name;
    std::string answer;  // The raw answer of the index.
    std::string current;
    std::string expected;  // Canonical JSON or the sentence.
  };
  const auto ok = [](std::string_view body) {
    return http_answer("200 OK", body, "Content-Type: application/json\r\n");
  };
  // 1.9.9 against a running 1.10.0 gives "current", since the parts compare as numbers; as text
  // 1.9.9 would come last and be offered. Two entries for mac are refused even with different
  // versions, so none is picked as the newest.
  const std::vector<Case> cases = {
      {"65536 bytes", ok(exact), "0.9.56", available},
      {"65537 bytes", ok(exact + " "), "0.9.56", "Updateoverzicht te groot"},
      {"redirect", http_answer("302 Found", "", "Location: https://app.morvel.nl/elders\r\n"),
       "0.9.56", "Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw."},
      {"not JSON", ok("{\"schema\":1,"), "0.9.56", "Updateoverzicht niet herkend"},
      {"trailing text", ok(index_of(one) + " x"), "0.9.56", "Updateoverzicht niet herkend"},
      {"schema 2", ok(index_of(one, 2)), "0.9.56",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"schema text", ok(index_of(one, "1")), "0.9.56",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"schema 1.0", ok(index_of(one, 1.0)), "0.9.56",
       "Het updateoverzicht wordt nog niet ondersteund"},
      {"21 releases", ok(index_of(twenty_one)), "0.9.56", "Het updateoverzicht is ongeldig"},
      {"no releases member", ok(R"({"schema":1})"), "0.9.56", "Het updateoverzicht is ongeldig"},
      {"two for mac", ok(index_of({release("mac", "0.9.57"), release("mac", "0.9.58")})), "0.9.56",
       "Het updateoverzicht bevat dubbele versies"},
      {"other members dropped, a broken other platform ignored",
       ok(index_of({broken_other, extra})), "0.9.56", available},
      {"older running version", ok(index_of({release("mac", "1.9.9")})), "1.10.0",
       R"({"current":"1.10.0","fallback":"https://app.morvel.nl/apps/downloads/","release":{"app":"diredadi","platform":"mac","sha256":")" +
           std::string(kSha) +
           R"(","size":1000,"url":"https://app.morvel.nl/downloads/MORVEL_diredadi_0.9.57.zip","version":"1.9.9"},"status":"current"})"},
      {"other platforms only", ok(index_of({release("windows", "0.9.57", "a.exe")})), "0.9.56",
       R"({"current":"0.9.56","fallback":"https://app.morvel.nl/apps/downloads/","message":"Download voor dit apparaat bekijken","status":"unsupported"})"},
      {"invalid running version", ok(index_of(one)), "0.9", "De appversie kan niet worden bepaald"},
  };
  for (const Case& c : cases) {
    server_.set_index_answer(c.answer);
    // The log is emptied for each case, so the count below covers this check alone.
    stand_in_.clear_requests();
    // Most cases share one app, platform and version. Without the forced check, the cached answer
    // of the first would be given for the others.
    EXPECT_EQ(answer_text(check("diredadi", "mac", c.current, true)), c.expected) << c.name;
    const auto seen = stand_in_.requests();
    // One request holds for every case, also for the invalid running version: the index is fetched
    // before that version is refused.
    ASSERT_EQ(seen.size(), 1u) << c.name;  // The redirect is not followed.
    EXPECT_EQ(seen[0].accept, "application/json") << c.name;
    EXPECT_EQ(seen[0].host, "app.morvel.nl") << c.name;
  }
}

TEST_F(UpdateCheck, NoServerMeansNoConnection) {
  // Takes the place of the fixture's port within this test. The check is forced, as a cached
  // answer for the same version would hide the missing server.
  const ScopedEnv closed(kServicePortVariable, std::to_string(morvel_test_support::closed_port()));
  EXPECT_EQ(answer_text(check("diredadi", "mac", "0.9.56", true)),
            "Geen verbinding met de updateserver. Probeer het later opnieuw.");
}

TEST_F(UpdateCheck, AnswersAreCachedForTheirLifetimeAndAForcedCheckFetches) {
  // Time moves by `advance` alone here, so hours of lifetime pass without waiting and the borders
  // can be met to the second.
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{} +
                                                 std::chrono::hours(1));
  // A version of this test alone, so no other test's answer is in the cache.
  const std::string current = "0.9.40";
  server_.set_index("kapot");
  EXPECT_EQ(answer_text(check("diredadi", "mac", current, false)), "Updateoverzicht niet herkend");
  // A failure is cached as well, but it names no release, so there is no latest version to give.
  EXPECT_EQ(cached_latest("diredadi", "mac", current), std::nullopt);
  server_.set_index(index_of({release("mac", "0.9.50")}));
  // One second short of the 600 s that a failure lives. The server has a good index by now, yet
  // the old failure is answered and the count stays at 1.
  clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(answer_text(check("diredadi", "mac", current, false)), "Updateoverzicht niet herkend");
  EXPECT_EQ(index_requests(), 1u);

  // A forced check fetches again and replaces the entry, which starts its lifetime anew.
  const Result<bj::value> forced = check("diredadi", "mac", current, true);
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_EQ(forced->at("status"), "available");
  EXPECT_EQ(index_requests(), 2u);
  EXPECT_EQ(cached_latest("diredadi", "mac", current), "0.9.50");

  // A result lives six hours; a failure of the next fetch would then be cached in its place.
  server_.set_index(index_of({release("mac", "0.9.40")}));
  // One second before the end the old answer still stands, although the server now offers no newer
  // version. One second later the age equals the lifetime and the entry is fetched again, so the
  // limit itself is already too old.
  clock.advance(kResultLifetime - std::chrono::seconds(1));
  EXPECT_EQ(check("diredadi", "mac", current, false)->at("status"), "available");
  EXPECT_EQ(index_requests(), 2u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(check("diredadi", "mac", current, false)->at("status"), "current");
  EXPECT_EQ(index_requests(), 3u);
  // A "current" answer still names its release; an old entry is answered unchanged.
  clock.advance(kResultLifetime * 4);
  // 24 hours is four lifetimes, and the version is still given: cached_latest does not look at the
  // age and does not fetch.
  EXPECT_EQ(cached_latest("diredadi", "mac", current), "0.9.40");

  // The failure lifetime ends after 600 s.
  server_.set_index(R"({"schema":2})");
  // A forced check that fails also takes the place of a good entry, so the known version is gone
  // afterwards.
  ASSERT_FALSE(check("diredadi", "mac", current, true).has_value());
  EXPECT_EQ(cached_latest("diredadi", "mac", current), std::nullopt);
  server_.set_index(index_of({release("windows", "0.9.57", "a.exe")}));
  clock.advance(kFailureLifetime);
  EXPECT_EQ(check("diredadi", "mac", current, false)->at("status"), "unsupported");
  // The fetches so far: the broken index, the forced check, the one after six hours, the forced
  // failure and this one.
  EXPECT_EQ(index_requests(), 5u);
  // "unsupported" is a result and no failure, but it has no release to name.
  EXPECT_EQ(cached_latest("diredadi", "mac", current), std::nullopt);
  // Other keys are apart.
  EXPECT_EQ(cached_latest("diredadi", "windows", current), std::nullopt);
}

TEST(UpdateVersion, ThreePartsOfDigitsWithin64Bits) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  // Each part may go up to 2^64 - 1, which is 18446744073709551615; one more is refused instead of
  // wrapping to 0. A leading zero is accepted, so 1.02.3 equals 1.2.3, but a sign, a space or an
  // empty part is not.
  const std::vector<Case> cases = {
      {"1.2.3", Version{1, 2, 3}},
      {"1.02.3", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"18446744073709551615.0.1", Version{18446744073709551615u, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version(c.text), c.expected) << c.text;
  }
  // 9 is below 10 as a number; a comparison as text would turn this round.
  EXPECT_LT(*version("1.9.9"), *version("1.10.0"));
}

TEST(UpdateSelect, AddressesAndSizes) {
  struct Case {
    const char* name;
    std::string_view platform;
    bj::value url;
    bj::value size;
    std::string expected;  // The status or the sentence.
  };
  const std::string prefix = "https://app.morvel.nl/downloads/";
  // The ending must suit the platform, so the same address passes for mac and fails for windows.
  // The size limit is inclusive: 200 * 1024 * 1024 is 209715200, which passes. 1000.0 is refused
  // although it is a whole number, because the size must be a JSON integer.
  const std::vector<Case> cases = {
      {"a.zip on mac", "mac", bj::value(prefix + "a.zip"), 1000, "available"},
      {"a.zip on windows", "windows", bj::value(prefix + "a.zip"), 1000,
       "De download past niet bij dit apparaat"},
      {"a slash", "mac", bj::value(prefix + "x/a.zip"), 1000, "De downloadlink is ongeldig"},
      {"two dots", "mac", bj::value(prefix + "a..b.zip"), 1000, "De downloadlink is ongeldig"},
      {"a dot first", "mac", bj::value(prefix + ".a.zip"), 1000, "De downloadlink is ongeldig"},
      {"percent", "mac", bj::value(prefix + "a%20b.zip"), 1000, "De downloadlink is ongeldig"},
      {"only an ending", "mac", bj::value(prefix + ".zip"), 1000, "De downloadlink is ongeldig"},
      {"another origin", "mac", bj::value("https://elders.nl/downloads/a.zip"), 1000,
       "De downloadlink is ongeldig"},
      {"http", "mac", bj::value("http://app.morvel.nl/downloads/a.zip"), 1000,
       "De downloadlink is ongeldig"},
      {"no text", "mac", bj::value(7), 1000, "De downloadlink is ongeldig"},
      {"an unknown platform", "linux", bj::value(prefix + "a.zip"), 1000,
       "Geen download voor dit apparaat"},
      {"200 MiB", "mac", bj::value(prefix + "a.zip"), 209'715'200, "available"},
      {"a byte more", "mac", bj::value(prefix + "a.zip"), 209'715'201,
       "De downloadgrootte is ongeldig"},
      {"a float", "mac", bj::value(prefix + "a.zip"), 1000.0, "De downloadgrootte is ongeldig"},
      {"zero", "mac", bj::value(prefix + "a.zip"), 0, "De downloadgrootte is ongeldig"},
      {"negative", "mac", bj::value(prefix + "a.zip"), -1, "De downloadgrootte is ongeldig"},
  };
  for (const Case& c : cases) {
    // Starts from a good release for the asked platform and replaces address and size, so the
    // other fields cannot cause the refusal. For "linux" the index does hold a matching entry, and
    // the platform itself is refused.
    bj::object offered = release(c.platform, "0.9.57");
    offered["url"] = c.url;
    offered["size"] = c.size;
    const bj::value index = bj::object{{"schema", 1}, {"releases", bj::array{offered}}};
    const Result<bj::value> chosen = select(index, "diredadi", c.platform, "0.9.56");
    EXPECT_EQ(chosen.has_value() ? std::string(chosen->at("status").as_string()) : chosen.error(),
              c.expected)
        << c.name;
  }
  EXPECT_TRUE(safe_download(prefix + "MORVEL_diredadi_0.9.57.zip"));
  // A query or a fragment is refused even after a good file name, and the bare folder below names
  // no file.
  EXPECT_FALSE(safe_download(prefix + "a.zip?x"));
  EXPECT_FALSE(safe_download(prefix + "a.zip#x"));
  EXPECT_FALSE(safe_download(prefix));
}

TEST(UpdateSelect, DigestsAndAppWords) {
  bj::object upper = release("mac", "0.9.57");
  std::string shouting(kSha);
  for (char& c : shouting) {
    // The cast to unsigned char is needed because std::toupper is undefined for a negative char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  upper["sha256"] = shouting;
  const bj::value index = bj::object{{"schema", 1}, {"releases", bj::array{upper}}};
  const Result<bj::value> chosen = select(index, "diredadi", "mac", "0.9.56");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  // The digest is handed on in the capitals it came in, so a comparison with a computed digest has
  // to ignore case.
  EXPECT_EQ(chosen->at("release").at("sha256").as_string(), shouting);
  // 63 and 65 digits, one to each side of the right length.
  for (const std::string& digest : {std::string(kSha).substr(1), std::string(kSha) + "a"}) {
    upper["sha256"] = digest;
    // The index holds a copy of `upper`, so it has to be built again for each digest.
    const bj::value short_index = bj::object{{"schema", 1}, {"releases", bj::array{upper}}};
    EXPECT_EQ(select(short_index, "diredadi", "mac", "0.9.56").error(),
              "De bestandscontrole ontbreekt");
  }
  // The index is null, yet the answer is about the app: its name is checked first, and a capital
  // letter is enough to refuse it.
  EXPECT_EQ(select(bj::value(nullptr), "Diredadi", "mac", "0.9.56").error(),
            "De appversie kan niet worden bepaald");
}

TEST(UpdateNames, StoredNamesAndReturnedReleases) {
  EXPECT_EQ(expected_filename("diredadi", "0.9.57", "mac").value(), "MORVEL_diredadi_0.9.57.zip");
  EXPECT_EQ(expected_filename("brug", "1.0.0", "windows").value(), "MORVEL_brug_1.0.0.exe");
  // The android name carries neither app nor version.
  EXPECT_EQ(expected_filename("sorvane", "2.0.1", "android").value(), "update.apk");
  // A bad version and an unknown app share one sentence; an unknown platform has its own.
  EXPECT_EQ(expected_filename("diredadi", "0.9", "mac").error(), "App-update niet herkend");
  EXPECT_EQ(expected_filename("duvo", "0.9.57", "mac").error(), "App-update niet herkend");
  EXPECT_EQ(expected_filename("diredadi", "0.9.57", "linux").error(),
            "Geen download voor dit apparaat");
  // The byte FF cannot occur in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, so the
  // returned path is valid JSON text but no longer the exact name on disk.
  const bj::value returned = returned_release(release("mac", "0.9.57"), "/tmp/a\xff.zip");
  EXPECT_EQ(returned.at("path"), "/tmp/a\xEF\xBF\xBD.zip");
  // A value that is no object cannot take a path and comes back unchanged.
  EXPECT_EQ(returned_release(bj::value(3), "/tmp/x"), bj::value(3));
}

}  // namespace
}  // namespace morvel_network::updates
