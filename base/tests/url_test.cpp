#include "base/src/url.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace morvel_base::url {
namespace {

TEST(UrlParse, ReadsSchemeHostPortCredentialsAndFragment) {
  struct Case {
    std::string_view name, input, scheme;
    HostKind kind;
    std::string_view host;
    std::optional<std::uint16_t> port;
    bool credentials, fragment;
  };
  const Case cases[] = {
      {"plain", "https://app.morvel.nl/feed.ics?x=1", "https", HostKind::Domain, "app.morvel.nl",
       std::nullopt, false, false},
      {"scheme and host in lower case", "HTTPS://APP.Morvel.NL/Agenda", "https", HostKind::Domain,
       "app.morvel.nl", std::nullopt, false, false},
      {"trailing dot kept", "https://app.morvel.nl./", "https", HostKind::Domain, "app.morvel.nl.",
       std::nullopt, false, false},
      {"percent-encoded host decoded", "https://%61pp.morvel.nl/", "https", HostKind::Domain,
       "app.morvel.nl", std::nullopt, false, false},
      {"default port dropped", "https://a.nl:443/", "https", HostKind::Domain, "a.nl", std::nullopt,
       false, false},
      {"default port with a leading zero", "http://a.nl:080/", "http", HostKind::Domain, "a.nl",
       std::nullopt, false, false},
      {"only a colon", "https://a.nl:/", "https", HostKind::Domain, "a.nl", std::nullopt, false,
       false},
      {"other port", "https://a.nl:8443/", "https", HostKind::Domain, "a.nl", 8443, false, false},
      {"another scheme's default", "https://a.nl:80/", "https", HostKind::Domain, "a.nl", 80, false,
       false},
      {"highest port", "wss://a.nl:65535", "wss", HostKind::Domain, "a.nl", 65535, false, false},
      {"user name", "https://band@a.nl/", "https", HostKind::Domain, "a.nl", std::nullopt, true,
       false},
      {"password only", "https://:geheim@a.nl/", "https", HostKind::Domain, "a.nl", std::nullopt,
       true, false},
      {"empty credentials", "https://:@a.nl/", "https", HostKind::Domain, "a.nl", std::nullopt,
       false, false},
      {"empty user name", "https://@a.nl/", "https", HostKind::Domain, "a.nl", std::nullopt, false,
       false},
      {"host after the last at sign", "https://app.morvel.nl:443@evil.example/", "https",
       HostKind::Domain, "evil.example", std::nullopt, true, false},
      {"a backslash ends the authority", "https://app.morvel.nl\\@evil.example/", "https",
       HostKind::Domain, "app.morvel.nl", std::nullopt, false, false},
      {"backslashes for slashes", "https:\\\\app.morvel.nl/", "https", HostKind::Domain,
       "app.morvel.nl", std::nullopt, false, false},
      {"no slashes", "https:app.morvel.nl/", "https", HostKind::Domain, "app.morvel.nl",
       std::nullopt, false, false},
      {"three slashes", "https:///app.morvel.nl/", "https", HostKind::Domain, "app.morvel.nl",
       std::nullopt, false, false},
      {"spaces and line breaks dropped", " \x01https://app.mor\tvel.nl/a\n.ics\n", "https",
       HostKind::Domain, "app.morvel.nl", std::nullopt, false, false},
      {"fragment", "https://a.nl/#top", "https", HostKind::Domain, "a.nl", std::nullopt, false,
       true},
      {"empty fragment", "https://a.nl#", "https", HostKind::Domain, "a.nl", std::nullopt, false,
       true},
      {"IPv4", "https://127.0.0.1/", "https", HostKind::Ipv4, "", std::nullopt, false, false},
      {"IPv4 in hexadecimal", "https://0x7f.1/", "https", HostKind::Ipv4, "", std::nullopt, false,
       false},
      {"IPv4 in octal with a trailing dot", "https://0177.0.0.1./", "https", HostKind::Ipv4, "",
       std::nullopt, false, false},
      {"IPv4 as one number", "https://4294967295/", "https", HostKind::Ipv4, "", std::nullopt,
       false, false},
      {"IPv6", "https://[::1]:8080/", "https", HostKind::Ipv6, "", 8080, false, false},
      {"IPv6 in full", "https://[1:2:3:4:5:6:7:8]/", "https", HostKind::Ipv6, "", std::nullopt,
       false, false},
      {"IPv6 ending in IPv4", "https://[::ffff:192.168.0.1]/", "https", HostKind::Ipv6, "",
       std::nullopt, false, false},
      {"IPv6 of six pieces and IPv4", "https://[1:2:3:4:5:6:1.2.3.4]/", "https", HostKind::Ipv6, "",
       std::nullopt, false, false},
      {"non-ASCII host", "https://\xC3\xA4pp.morvel.nl/", "https", HostKind::Unmapped, "",
       std::nullopt, false, false},
      {"percent-encoded non-ASCII host", "https://%C3%A4pp.nl/", "https", HostKind::Unmapped, "",
       std::nullopt, false, false},
      {"opaque host", "webcal://app.morvel.nl:443/feed.ics", "webcal", HostKind::Opaque, "", 443,
       false, false},
      {"empty opaque host", "foo://", "foo", HostKind::Opaque, "", std::nullopt, false, false},
      {"IPv6 of a non-special scheme", "foo://[::1]/", "foo", HostKind::Ipv6, "", std::nullopt,
       false, false},
      {"no authority", "mailto:agenda@app.morvel.nl#x", "mailto", HostKind::None, "", std::nullopt,
       false, true},
      {"file", "File:///etc/passwd", "file", HostKind::Unread, "", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->credentials, c.credentials);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlParse, RefusesWhatIsNoUrl) {
  struct Case {
    std::string_view name, input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"only spaces", "   "},
      {"no scheme", "app.morvel.nl/feed.ics"},
      {"scheme not starting with a letter", "1https://app.morvel.nl/"},
      {"character not allowed in a scheme", "ht_tp://a.nl/"},
      {"no host", "https://"},
      {"only slashes", "https:////"},
      {"credentials without host", "https://user@/feed"},
      {"port beyond 65535", "https://a.nl:65536/"},
      {"port with a letter", "https://a.nl:44a/"},
      {"negative port", "https://a.nl:-1/"},
      {"space in host", "https://app morvel.nl/"},
      {"percent sign in host", "https://app%.morvel.nl/"},
      {"percent-encoded space in host", "https://a%20b.nl/"},
      {"caret in host", "https://a^b.nl/"},
      {"IPv4 part over 255", "https://256.1.1.1/"},
      {"IPv4 last part too large", "https://1.1.1.256/"},
      {"IPv4 beyond 32 bits", "https://4294967296/"},
      {"IPv4 of five parts", "https://1.2.3.4.5/"},
      {"IPv4 with a bad octal digit", "https://08.1.1.1/"},
      {"name ending in a number", "https://example.0x/"},
      {"unclosed IPv6", "https://[::1/"},
      {"IPv6 too short", "https://[1:2:3]/"},
      {"IPv6 too long", "https://[1:2:3:4:5:6:7:8:9]/"},
      {"IPv6 compressed twice", "https://[1::2::3]/"},
      {"IPv6 starting with one colon", "https://[:1]/"},
      {"IPv6 ending with one colon", "https://[1:]/"},
      {"IPv6 piece of five digits", "https://[12345::]/"},
      {"IPv6 with IPv4 too late", "https://[1:2:3:4:5:6:7:1.2.3.4]/"},
      {"IPv6 with IPv4 over 255", "https://[::1.2.3.256]/"},
      {"IPv6 with IPv4 leading zero", "https://[::01.2.3.4]/"},
      {"IPv6 with IPv4 of three parts", "https://[::1.2.3]/"},
      {"opaque host with a space", "foo://a b/"},
      {"opaque port without host", "foo://:80/"},
      {"opaque bad IPv6", "foo://[1:2]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.input).has_value());
  }
}

TEST(UrlParse, ReadsPathAndQueryOfSpecialSchemes) {
  struct Case {
    std::string_view name, input, path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"no path", "https://a.nl", "/", std::nullopt},
      {"query without path", "https://a.nl?x=1", "/", "x=1"},
      {"empty query", "https://a.nl/k?", "/k", ""},
      {"query before the fragment", "https://a.nl/k?a#b?c", "/k", "a"},
      {"question mark in the fragment only", "https://a.nl/k#a?b", "/k", std::nullopt},
      {"trailing slash kept", "https://a.nl/k/", "/k/", std::nullopt},
      {"backslash as slash", "https://a.nl\\k\\l", "/k/l", std::nullopt},
      {"dot segments resolved", "https://a.nl/a/./b/../k", "/a/k", std::nullopt},
      {"encoded dots resolved", "https://a.nl/a/%2E%2e/k", "/k", std::nullopt},
      {"double dot at the end", "https://a.nl/k/..", "/", std::nullopt},
      {"double dot above the root", "https://a.nl/../k", "/k", std::nullopt},
      {"escapes written", "https://a.nl/a b\"<{", "/a%20b%22%3C%7B", std::nullopt},
      {"percent kept", "https://a.nl/%6B", "/%6B", std::nullopt},
      {"tab removed", "https://a.nl/\tk", "/k", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Url> url = parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
  // Paths of other schemes are not read.
  EXPECT_EQ(parse("mailto:band@example.nl")->path, "");
}

}  // namespace
}  // namespace morvel_base::url
