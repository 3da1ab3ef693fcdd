// The diagnosis report: redaction of free text, the normalised app entries, the size bound
// and the check of a report received from elsewhere.
#include "network/src/diagnostics.h"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/text.h"
#include "test_support/band_mixer.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::diagnostics {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 20).value(); }

TEST(DiagnosticsText, FiltersWhatMustNotLeaveTheDevice) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"Inloggen mislukt, wachtwoord: geheim! daarna", "Inloggen mislukt, [weggefilterd] daarna"},
      {"Bestelling 1234567 verstuurd", "Bestelling [weggefilterd] verstuurd"},
      {"Fout in /home/telvi/band/lijst.json\nregel 2", "Fout in [weggefilterd]"},
      {"Fout in /home/telvi/x <b>vet</b>", "Fout in [weggefilterd]<b>vet</b>"},
      {"Verbonden met 192.168.1.20:17768", "Verbonden met [weggefilterd]"},
      {"Code morvel-peer-1:abc, verder", "Code [weggefilterd], verder"},
      {"Zie https://example.org/pad?x=1 nu", "Zie [weggefilterd] nu"},
      {"Mail telvi@example.org vandaag", "Mail [weggefilterd] vandaag"},
      {"Id 0f8fad5b-d9cb-469f-a165-7a8b6c7d2e0f weg", "Id [weggefilterd] weg"},
      {"Songtekst: het hele refrein", "[weggefilterd]"},
      {"Sleutel -----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- klaar",
       "Sleutel [weggefilterd] klaar"},
      {"Koppelcode: AB12 fout", "[weggefilterd] fout"},
      {"Hij zei \"dit is een heel lange zin van meer dan dertig tekens\" toen",
       "Hij zei [weggefilterd] toen"},
      {"Adres 2001:db8:0:1 kwijt", "Adres [weggefilterd] kwijt"},
      {"Kaart 00-1a-2b-3c-4d-5e weg", "Kaart [weggefilterd] weg"},
      {"Bel +31 (0)20 123 45 weg", "Bel [weggefilterd] weg"},
      {"Sleutel AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGh weg", "Sleutel [weggefilterd] weg"},
      {"Gewoon een zin.", "Gewoon een zin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text(c.input), c.output);
  }
  std::string long_text;
  while (long_text.size() < 5000) {
    long_text += "woord ";
  }
  EXPECT_EQ(morvel_base::text::scalar_count(text(long_text)), 300u);
  // A secret after the 2048th character never reaches the result.
  EXPECT_EQ(text(std::string(2048, ' ') + "wachtwoord: x").find("wachtwoord"), std::string::npos);
}

// Every run of six characters of `secret`.
std::vector<std::string> runs_of_six(std::string_view secret) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i + 6 <= secret.size(); ++i) {
    runs.emplace_back(secret.substr(i, 6));
  }
  return runs;
}

TEST(DiagnosticsText, HidesWholeSecretsThatHoldLongNumbers) {
  // Each holds runs of six digits or more, which must not cut it into parts that no longer
  // look like what they are.
  const std::string key = "3f1e6a52c0d94b7e8a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f70";
  const std::string band_code = "morvel-peer-1:" + key;
  const std::string token =
      "morvel-sync-1_0123456789abcdef0123456789abcdef9876543210fedcba9876543210fedcba";
  const std::string device_code = "morvel-cloud-1|https://app.morvel.nl|" + token;
  const std::string device_id = "12345678-d9cb-469f-a165-708192837465";
  std::string block = "-----BEGIN PRIVATE KEY-----";
  while (block.size() < 1900) {
    block += "\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  }
  block += "\n-----END PRIVATE KEY-----";
  struct Case {
    std::string input;
    std::vector<std::string> secrets;
    std::vector<std::string_view> kept;
  };
  const Case cases[] = {
      {"Bandcode " + band_code + " klopt niet", {band_code}, {"Bandcode ", " klopt niet"}},
      {"Sleutel " + key + " kwijt", {key}, {"Sleutel ", " kwijt"}},
      {"Bearer " + token + " geweigerd", {token}, {"Bearer ", " geweigerd"}},
      {"Apparaatcode " + device_code, {device_code}, {}},
      {"Apparaat " + device_id + " weg", {device_id}, {"Apparaat ", " weg"}},
      {"Sleutel " + block + " klaar", {block}, {"Sleutel ", " klaar"}},
      {"Band " + band_code + ", token " + token + " en apparaat " + device_id + " los",
       {band_code, token, device_id},
       {"Band ", ", token ", " en apparaat ", " los"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string redacted = text(c.input);
    for (const std::string& secret : c.secrets) {
      for (const std::string& run : runs_of_six(secret)) {
        EXPECT_EQ(redacted.find(run), std::string::npos) << run << " in " << redacted;
      }
    }
    for (const std::string_view part : c.kept) {
      EXPECT_NE(redacted.find(part), std::string::npos) << part << " not in " << redacted;
    }
  }
}

// `part` repeated up to `bytes` bytes.
std::string repeated(std::string_view part, std::size_t bytes) {
  std::string out;
  while (out.size() + part.size() <= bytes) {
    out += part;
  }
  return out;
}

TEST(DiagnosticsText, EngineWorkGrowsWithTheLengthOnly) {
  // Texts of 2048 characters that make a backtracking engine try each split of a run, or
  // scan to the end from each of many starts. A diagnosis from another device can hold
  // eight of them, read while its sender waits.
  const std::string curly_open = "\xE2\x80\x9C";
  const std::pair<std::string_view, std::string> cases[] = {
      {"device code label, blanks, comma", "koppelcode" + std::string(2037, ' ') + ","},
      {"password label, colon, blanks", "password:" + std::string(2038, ' ') + ","},
      {"key blocks that never end", repeated("-----BEGIN A-----", 2048)},
      {"opening quotes only", repeated(curly_open, 2048 * curly_open.size())},
      {"short quotations", repeated(curly_open + std::string(29, 'a'), 4096)},
      {"mail names without a host", repeated("a.", 2048)},
      {"mail hosts without a top level", "x@" + repeated("a.1", 2046)},
      {"address groups", repeated("0:", 2046) + "g"},
      {"address and a long port", "1.1.1.1:" + std::string(2039, '1') + "x"},
      {"phone number without an end", "1" + std::string(2047, '(')},
      {"keys one character short", repeated(std::string(31, 'a') + " ", 2048)},
  };
  const std::uint64_t plain = detail::filter_steps(repeated("woord ", 2048));
  for (const auto& [name, hostile] : cases) {
    SCOPED_TRACE(name);
    EXPECT_LE(detail::filter_steps(hostile), 2 * plain);
    EXPECT_FALSE(text(hostile).empty());  // Scanned to the end, not given up.
  }
}

TEST(DiagnosticsVersion, TakesThreeNumbersOnly) {
  const std::string_view versions[] = {"1.2.3", "+1.02.3", "4294967295.0.0",
                                       "1.2.0000000000000000000000003"};
  for (const std::string_view v : versions) {
    EXPECT_EQ(version(bj::value(v)), bj::value(v)) << v;
  }
  const std::string_view not_versions[] = {
      "1.2",    "1.2.3.4",        "1.2.3-beta",
      "v1.2.3", "4294967296.0.0", "1.2.3000000000000000000000000000"};
  for (const std::string_view v : not_versions) {
    EXPECT_EQ(version(bj::value(v)), nullptr) << v;
  }
}

TEST(DiagnosticsReport, NormalisesAppsAndKeepsToItsSize) {
  const bj::value entry =
      app(parse(R"({"app":"sorvane","platform":"beos","available":"true","extra":1,)"
                R"("network":{"requests_today":-1,"bytes_today":12,"wifi":true},)"
                R"("duvo":{"role":"baas","status":"ok"},"logs":["een",2,""]})"))
          .value();
  EXPECT_EQ(morvel_base::json::canonical_text(entry),
            R"({"app":"sorvane","available":false,"duvo":{"status":"ok"},"latest_version":null,)"
            R"("logs":["een"],"mixer":{},"network":{"bytes_today":12,"wifi":true},)"
            R"("platform":null,"recorder":{},"version":null})");
  EXPECT_EQ(app(parse(R"({"app":"photoshop"})")).error(), "Onbekende diagnose-app");

  // Two apps with 30 long lines each lose their oldest lines together until the report fits.
  bj::array lines;
  for (int i = 0; i < 30; ++i) {
    std::string line = "regel " + std::to_string(i);
    for (int word = 0; word < 48; ++word) {
      line += " woord";
    }
    lines.emplace_back(line);
  }
  const bj::array apps{bj::object{{"app", "diredadi"}, {"logs", lines}},
                       bj::object{{"app", "recorder"}, {"logs", lines}}};
  const bj::value built = report("Telvi", apps, parse(R"({"role":"lead","outdated":[]})")).value();
  EXPECT_LE(morvel_base::json::canonical_text(built).size(), kMaxReportBytes);
  const bj::array& kept = built.at("apps").at(0).at("logs").as_array();
  EXPECT_LT(kept.size(), 30u);
  EXPECT_EQ(kept.size(), built.at("apps").at(1).at("logs").as_array().size());
  EXPECT_EQ(kept.back(), lines.back());
  EXPECT_EQ(built.at("band").at("role"), nullptr);
  EXPECT_EQ(built.at("member"), "Telvi");
}

TEST(DiagnosticsValidate, RebuildsAReceivedReport) {
  struct Case {
    std::string_view name;
    std::string report;
    std::string_view sentence;
  };
  const std::string apps = R"([{"app":"diredadi"}])";
  const Case cases[] = {
      {"other protocol", R"({"protocol":"x","apps":)" + apps + R"(,"generated_at":1})",
       "Diagnose ongeldig of te groot"},
      {"too large",
       R"({"protocol":"morvel-diagnose-1","apps":)" + apps + R"(,"generated_at":1,"pad":")" +
           std::string(16'384, 'x') + "\"}",
       "Diagnose ongeldig of te groot"},
      {"four apps",
       R"({"protocol":"morvel-diagnose-1","generated_at":1,"apps":[)"
       R"({"app":"diredadi"},{"app":"diredadi"},{"app":"diredadi"},{"app":"sorvane"}]})",
       "Diagnose-apps ontbreken"},
      {"time as text",
       R"({"protocol":"morvel-diagnose-1","apps":)" + apps + R"(,"generated_at":"nu"})",
       "Diagnosetijd ontbreekt"},
      {"unknown app", R"({"protocol":"morvel-diagnose-1","generated_at":1,"apps":[{"app":"x"}]})",
       "Onbekende diagnose-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> checked = validate(parse(c.report));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.sentence);
  }
  const Result<bj::value> checked = validate(
      parse(R"({"protocol":"morvel-diagnose-1","member":"Bezoeker","generated_at":12,"extra":1,)"
            R"("apps":[{"app":"diredadi","version":"1.0.0"}]})"));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->at("member"), "");
  EXPECT_EQ(checked->at("generated_at"), 12);
  EXPECT_FALSE(checked->as_object().contains("extra"));
  EXPECT_FALSE(checked->as_object().contains("band"));
}

TEST(DiagnosticsHistory, KeepsTheLastThirtyLinesWithoutARepeatOfTheNewest) {
  remember("recorder", "Opname mislukt op /home/telvi/opname.wav");
  remember("recorder", "Opname mislukt op /home/telvi/opname.wav");
  remember("recorder", "");
  remember("photoshop", "Niet van ons");
  std::vector<std::string> kept = logs("recorder");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), "Opname mislukt op [weggefilterd]");
  EXPECT_TRUE(kept.size() < 2 || kept[kept.size() - 2] != kept.back());
  EXPECT_TRUE(logs("photoshop").empty());

  for (int i = 0; i < 31; ++i) {
    remember("recorder", "Fout nummer " + std::to_string(i));
  }
  kept = logs("recorder");
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front(), "Fout nummer 1");
  EXPECT_EQ(kept.back(), "Fout nummer 30");

  // The snapshot puts the remembered lines before the status's own and keeps the last 30.
  const bj::value entry =
      snapshot(parse(R"({"app":"recorder","logs":["eigen regel",7,"wachtwoord=x"]})")).value();
  const bj::array& lines = entry.at("logs").as_array();
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "Fout nummer 3");
  EXPECT_EQ(lines[27], "Fout nummer 30");
  EXPECT_EQ(lines[28], "eigen regel");
  EXPECT_EQ(lines[29], "[weggefilterd]");
}

TEST(DiagnosticsNetwork, TakesTheTransportFactsOfTheGateway) {
  const bj::value raw = network();
  // No gateway runs in this process and no proxy is known: only what is known stays.
  EXPECT_EQ(raw.at("wifi"), nullptr);
  EXPECT_EQ(raw.at("direct_internet"), nullptr);
  EXPECT_EQ(raw.at("bridge_active"), nullptr);
  const bj::value entry = app(bj::object{{"app", "diredadi"}, {"network", raw}}).value();
  for (const auto& member : entry.at("network").as_object()) {
    EXPECT_TRUE(member.value().is_bool() || member.value().is_uint64() || member.value().is_int64())
        << member.key();
  }
}

// The other two apps as collect() finds them: the band-mixer stand-in in the role a case picks
// (or not running) and no recorder.
class DiagnosticsCollect : public ::testing::Test {
 protected:
  const morvel_test_support::TempFolder mixer_dir_{"collect-mixer"};
  const morvel_test_support::TempFolder recorder_dir_{"collect-recorder"};
  const morvel_test_support::ScopedEnv mixer_env_{"SORVANE_NATIVE_DATA",
                                                  mixer_dir_.path().string()};
  const morvel_test_support::ScopedEnv recorder_env_{"MORVEL_RECORDER_DATA",
                                                     recorder_dir_.path().string()};
  const bj::value own_ = parse(R"({"app":"diredadi","version":"0.9.56","platform":"mac",)"
                               R"("available":true,"logs":["eigen"]})");
  const bj::value band_ =
      parse(R"({"role":"leader","online_count":2,"unknown_count":0,)"
            R"("outdated":[{"member":"Ravik","app":"sorvane","version":"2.0.0"}]})");
};

TEST_F(DiagnosticsCollect, TakesBandFactsOnlyFromTheManagementRole) {
  const std::string placeholder =
      "App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend.";
  {
    SCOPED_TRACE("beheer");
    auto mixer = morvel_test_support::BandMixerStandIn::start(mixer_dir_.path(), "beheer");
    ASSERT_TRUE(mixer.has_value()) << mixer.error();
    const bj::value built = collect(own_, "Telvi", band_).value();
    ASSERT_EQ(built.at("apps").as_array().size(), 3u);
    EXPECT_EQ(built.at("apps").at(0).at("logs"), bj::array{"eigen"});
    EXPECT_EQ(built.at("apps").at(1).at("duvo").at("role"), "beheer");
    EXPECT_EQ(built.at("apps").at(1).at("version"), "2.4.1");
    EXPECT_EQ(built.at("apps").at(2).at("available"), false);
    EXPECT_EQ(built.at("apps").at(2).at("logs"), bj::array{bj::value(placeholder)});
    EXPECT_EQ(built.at("band").at("role"), "leader");
    EXPECT_EQ(built.at("band").at("online_count"), 2);
    EXPECT_EQ(built.at("band").at("outdated").as_array().size(), 1u);
    EXPECT_EQ(built.at("member"), "Telvi");
    EXPECT_EQ((*mixer)->diagnostics_answered(), 1);
    (*mixer)->set_role("member");
    SCOPED_TRACE("member");
    const bj::value as_member = collect(own_, "Telvi", band_).value();
    EXPECT_EQ(as_member.at("apps").at(1).at("duvo").at("role"), "member");
    EXPECT_FALSE(as_member.as_object().contains("band"));
  }
  SCOPED_TRACE("not running");
  const bj::value alone = collect(own_, "Telvi", band_).value();
  EXPECT_EQ(alone.at("apps").at(1).at("app"), "sorvane");
  EXPECT_EQ(alone.at("apps").at(1).at("available"), false);
  EXPECT_EQ(alone.at("apps").at(1).at("logs"), bj::array{bj::value(placeholder)});
  EXPECT_FALSE(alone.as_object().contains("band"));
}

}  // namespace
}  // namespace morvel_network::diagnostics
