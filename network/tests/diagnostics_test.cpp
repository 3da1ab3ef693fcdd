// The diagnosis report: redaction of free text, the normalised app entries, the size bound
// and the check of a report received from elsewhere.
#include "network/src/diagnostics.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/src/json.h"
#include "base/src/text.h"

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

}  // namespace
}  // namespace morvel_network::diagnostics
