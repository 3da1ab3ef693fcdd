#include "browser-bridge/src/local_access.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/clock.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/test_pki.h"

namespace morvel_browser_bridge::local_access {
namespace {

using morvel_base::Result;

constexpr std::string_view kClaims =
    R"({"version":1,"id":"0b9f0c52-8c3e-4f4e-9a51-3c1a4d5e6f70",)"
    R"("browser":"1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5","service":"setlist","member":"library",)"
    R"("writable":false,"namespace":"band","issuer":"2d3e4f5a-6b7c-4d8e-9fa0-b1c2d3e4f5a6",)"
    R"("issued":1700000000,"expires":1700003600})";

TEST(LocalClaims, ReadsTheTenMembersStrictly) {
  const Result<LocalClaims> claims = LocalClaims::read(kClaims);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->member, "library");
  EXPECT_EQ(claims->namespace_, "band");
  EXPECT_EQ(claims->expires, 1'700'003'600u);

  const std::string base(kClaims);
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"extra member", base.substr(0, base.size() - 1) + R"(,"extra":1})"},
      {"no member", std::string(R"({"version":1,"id":"a","browser":"b","service":"setlist",)"
                                R"("writable":false,"namespace":"n","issuer":"i","issued":1,)"
                                R"("expires":2})")},
      {"member null", R"({"version":1,"id":"a","browser":"b","service":"setlist","member":null,)"
                      R"("writable":false,"namespace":"n","issuer":"i","issued":1,"expires":2})"},
      {"version 256", R"({"version":256,"id":"a","browser":"b","service":"setlist","member":"m",)"
                      R"("writable":false,"namespace":"n","issuer":"i","issued":1,"expires":2})"},
      {"duplicate", base.substr(0, base.size() - 1) + R"(,"expires":5})"},
      {"issued as float", R"({"version":1,"id":"a","browser":"b","service":"s","member":"m",)"
                          R"("writable":false,"namespace":"n","issuer":"i","issued":1.0,)"
                          R"("expires":2})"},
      {"an array", R"([1,"a","b","s","m",false,"n","i",1,2])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<LocalClaims> refused = LocalClaims::read(c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Lokaal toegangsticket ongeldig");
  }
}

TEST(LocalAccess, ReadsTheFourMembersAndWritesThemCompactInOrder) {
  const std::string text =
      R"({"payload":"p\u0000","signature":"s","certificate":"c\n","intermediate":"i"})";
  const Result<LocalAccess> ticket = LocalAccess::read(text);
  ASSERT_TRUE(ticket.has_value()) << ticket.error();
  EXPECT_EQ(ticket->payload, std::string("p\0", 2));
  EXPECT_EQ(ticket->text(),
            R"({"payload":"p\u0000","signature":"s","certificate":"c\n","intermediate":"i"})");
  const Result<LocalAccess> from_value = LocalAccess::read(boost::json::parse(
      R"({"intermediate":"i","certificate":"c","signature":"s","payload":"p"})"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->text(),
            R"({"payload":"p","signature":"s","certificate":"c","intermediate":"i"})");

  for (const std::string_view refused :
       {R"({"payload":"p","signature":"s","certificate":"c"})",
        R"({"payload":"p","signature":"s","certificate":"c","intermediate":"i","x":""})",
        R"({"payload":"p","payload":"q","signature":"s","certificate":"c","intermediate":"i"})",
        R"({"payload":1,"signature":"s","certificate":"c","intermediate":"i"})",
        R"(["p","s","c","i"])", "null", "{"}) {
    SCOPED_TRACE(refused);
    const Result<LocalAccess> read = LocalAccess::read(refused);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Lokaal toegangsticket ongeldig");
  }
}

TEST(LocalAccess, ProfileGrantHeaderIsTheCompactTicketInUnpaddedBase64Url) {
  // Bytes chosen so that the standard alphabet would need "+", "/" and padding.
  const LocalAccess ticket{std::string(kClaims), "/+8=>?", "-----BEGIN CERTIFICATE-----\n~~\n",
                           "\xff\xfe"};
  const Result<std::string> header = ticket.profile_grant_header();
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->find_first_of("=+/"), std::string::npos) << *header;
  const auto decoded = morvel_base::base64::decode_url(*header);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), ticket.text());
  EXPECT_NE(morvel_base::base64::encode(ticket.text()).find_first_of("=+/"), std::string::npos);
}

}  // namespace
}  // namespace morvel_browser_bridge::local_access

// --- Verifying tickets against the band's trust ---

namespace morvel_browser_bridge::local_access {
namespace {

using morvel_test_support::TestPki;

constexpr std::string_view kExpiredOrOther =
    "Lokaal toegangsticket verlopen of voor een andere band/mix";
constexpr std::string_view kOtherUser = "Lokaal toegangsticket hoort bij een andere gebruiker";

// A band with a setlist and a "mix" bridge, issuers of tickets (bridge certificates of the
// band with their keys), and the clock fixed at the real time.
struct TicketBand {
  TestPki pki;
  identity::Identity setlist = testing::installed_bridge(pki, "setlist");
  identity::Identity mix = testing::installed_bridge(pki, "mix");
  std::uint64_t now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  morvel_base::clock::ScopedWallClock clock{
      std::chrono::system_clock::time_point(std::chrono::seconds(now))};

  struct Issuer {
    std::string id;
    TestPki::Keyed keyed;
  };
  Issuer issuer(std::string_view service, std::string_view role) const {
    const std::string id = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    return Issuer{id, testing::ticket_issuer(pki, id, service, role)};
  }
  LocalClaims claims(std::string_view service, const Issuer& by) const {
    LocalClaims c;
    c.id = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
    c.browser = "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
    c.service = std::string(service);
    c.member = service == "mix" ? "Varnel" : "library";
    c.writable = service == "mix";
    c.namespace_ = "band";
    c.issuer = by.id;
    c.issued = now - 60;
    c.expires = now + 3600;
    return c;
  }
  // A ticket over `c` signed with the issuer's key, as the online service makes them.
  LocalAccess ticket(const Issuer& by, const LocalClaims& c) const {
    return testing::ticket(pki, by.keyed, c);
  }
};

TEST(LocalAccessVerify, GivesTheClaimsOfAGoodTicketLikeAGrant) {
  const TicketBand band;
  const auto library = band.issuer("setlist", "library");
  const Result<grants::Claims> setlist =
      band.ticket(library, band.claims("setlist", library)).verify(band.setlist);
  ASSERT_TRUE(setlist.has_value()) << setlist.error();
  EXPECT_EQ(setlist->public_key, "");
  EXPECT_FALSE(setlist->member.has_value());
  EXPECT_FALSE(setlist->writable);
  EXPECT_EQ(setlist->issuer, library.id);
  EXPECT_EQ(setlist->expires, band.now + 3600);

  for (const std::string_view role : {"admin", "Varnel"}) {
    SCOPED_TRACE(role);
    const auto by = band.issuer("mix", role);
    const Result<grants::Claims> mix = band.ticket(by, band.claims("mix", by)).verify(band.mix);
    ASSERT_TRUE(mix.has_value()) << mix.error();
    EXPECT_EQ(mix->member, std::optional<std::string>("Varnel"));
    EXPECT_TRUE(mix->writable);
  }
}

TEST(LocalAccessVerify, RefusesEachFaultWithItsSentenceInOrder) {
  const TicketBand band;
  const auto library = band.issuer("setlist", "library");
  const auto harlo = band.issuer("mix", "Harlo");
  const auto admin = band.issuer("mix", "admin");
  const LocalClaims setlist = band.claims("setlist", library);
  const LocalClaims mix = band.claims("mix", admin);
  const std::uint64_t now = band.now;
  const std::uint64_t certificate_end =
      static_cast<std::uint64_t>(TestPki::not_after(admin.keyed.certificate));
  auto changed = [](LocalClaims c, auto change) {
    change(c);
    return c;
  };
  identity::Identity bare = band.setlist;
  bare.bundle.reset();
  identity::Identity other_service = band.setlist;
  other_service.service = "band";
  LocalAccess long_signature = band.ticket(library, setlist);
  long_signature.signature = std::string(129, 'A');
  long_signature.payload = "not even JSON";
  LocalAccess wrong_signature = band.ticket(library, setlist);
  wrong_signature.signature =
      band.ticket(library, changed(setlist, [](LocalClaims& c) { c.expires += 1; })).signature;
  LocalAccess no_member = band.ticket(library, setlist);
  no_member.payload.erase(no_member.payload.find(R"("member":"library",)"), 19);
  LocalAccess extra_member = band.ticket(library, setlist);
  extra_member.payload.insert(1, R"("x":1,)");

  struct Case {
    std::string_view name;
    LocalAccess ticket;
    const identity::Identity* bridge;
    std::string sentence;  // Empty: accepted.
  };
  const Case cases[] = {
      {"129-byte signature first", long_signature, &bare, "Lokaal toegangsticket te groot"},
      {"unreadable payload", no_member, &band.setlist, "Lokaal toegangsticket ongeldig"},
      {"extra member", extra_member, &band.setlist, "Lokaal toegangsticket ongeldig"},
      {"no bundle", band.ticket(library, setlist), &bare, "Brug nog niet ingericht"},
      {"a bridge of another service", band.ticket(library, setlist), &other_service,
       std::string(kExpiredOrOther)},
      {"writable setlist",
       band.ticket(library, changed(setlist, [](LocalClaims& c) { c.writable = true; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"member Harlo on the setlist",
       band.ticket(library, changed(setlist, [](LocalClaims& c) { c.member = "Harlo"; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"read-only mix",
       band.ticket(admin, changed(mix, [](LocalClaims& c) { c.writable = false; })), &band.mix,
       std::string(kExpiredOrOther)},
      {"expires equal to issued",
       band.ticket(library, changed(setlist,
                                    [&](LocalClaims& c) {
                                      c.issued = now + 100;
                                      c.expires = now + 100;
                                    })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"expires now",
       band.ticket(library, changed(setlist, [&](LocalClaims& c) { c.expires = now; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"issued 300 s ahead",
       band.ticket(library, changed(setlist, [&](LocalClaims& c) { c.issued = now + 300; })),
       &band.setlist, ""},
      {"issued 301 s ahead",
       band.ticket(library, changed(setlist, [&](LocalClaims& c) { c.issued = now + 301; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"issuer not a UUID",
       band.ticket(library, changed(setlist, [](LocalClaims& c) { c.issuer = "bridge"; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"other namespace",
       band.ticket(library, changed(setlist, [](LocalClaims& c) { c.namespace_ = "x"; })),
       &band.setlist, std::string(kExpiredOrOther)},
      {"role Harlo for Varnel", band.ticket(harlo, band.claims("mix", harlo)), &band.mix,
       std::string(kOtherUser)},
      {"role Harlo for Harlo",
       band.ticket(harlo,
                   changed(band.claims("mix", harlo), [](LocalClaims& c) { c.member = "Harlo"; })),
       &band.mix, ""},
      {"expires at the certificate's end",
       band.ticket(admin, changed(mix, [&](LocalClaims& c) { c.expires = certificate_end; })),
       &band.mix, ""},
      {"expires a second past the certificate",
       band.ticket(admin, changed(mix, [&](LocalClaims& c) { c.expires = certificate_end + 1; })),
       &band.mix, std::string(kOtherUser)},
      {"signed by a setlist bridge for the mix", band.ticket(library, band.claims("mix", library)),
       &band.mix, "Brugcertificaat is verlopen of hoort bij een andere verbinding"},
      {"signature over other claims", wrong_signature, &band.setlist, "Handtekening klopt niet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<grants::Claims> verified = c.ticket.verify(*c.bridge);
    if (c.sentence.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.sentence);
    }
  }
}

TEST(LocalAccessVerify, TheHeaderOfARealTicketDecodesToItsCompactText) {
  const TicketBand band;
  const auto library = band.issuer("setlist", "library");
  const LocalAccess ticket = band.ticket(library, band.claims("setlist", library));
  const Result<LocalAccess> read = LocalAccess::read(ticket.text());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->verify(band.setlist).has_value());
  const std::string header = ticket.profile_grant_header().value();
  EXPECT_EQ(header.find_first_of("=+/"), std::string::npos);
  const auto decoded = morvel_base::base64::decode_url(header);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), ticket.text());
}

}  // namespace
}  // namespace morvel_browser_bridge::local_access
