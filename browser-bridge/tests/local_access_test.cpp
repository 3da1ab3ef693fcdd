#include "browser-bridge/src/local_access.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "base/src/base64.h"
#include "base/src/json.h"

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
