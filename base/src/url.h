// Absolute URLs read by the WHATWG URL Standard's basic parser (no base URL), as far as a
// check of where an address points needs: whether the text is a URL, and its scheme,
// credentials, host, port, path, query and fragment. Pure functions; no state.
//
//   const std::optional<url::Url> parsed = url::parse(address);
//   if (!parsed || parsed->scheme != "https" || parsed->host != "app.morvel.nl") { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvel_base::url {

// What stands where a URL names its host.
enum class HostKind {
  // No authority: a URL of a non-special scheme without "//" ("mailto:band@example.nl").
  None,
  // An ASCII domain of a special scheme ("http", "https", "ws", "wss", "ftp"); `host` holds it.
  Domain,
  // An IPv4 address of a special scheme, in any form the rules take ("127.0.0.1", "0x7f.1",
  // "2130706433").
  Ipv4,
  // An IPv6 address in brackets, of any scheme.
  Ipv6,
  // The host of a non-special scheme with "//" ("webcal://app.morvel.nl"); may be empty.
  Opaque,
  // A domain with a character beyond ASCII, after percent-decoding. Only the IDNA mapping can
  // tell which domain it names (full-width letters may map to ASCII ones), and this module
  // has no IDNA tables: treat it as naming no host you know.
  Unmapped,
  // A "file" URL. Only its scheme and fragment are read: any text after "file:" parses.
  Unread,
};

struct Url {
  std::string scheme;        // In lower case, without the colon.
  bool credentials = false;  // A non-empty user name or password stands before the host.
  HostKind host_kind = HostKind::None;
  // For HostKind::Domain the domain as the URL rules write it: percent-decoded and in lower
  // case, a trailing dot kept ("app.morvel.nl."). Empty for every other kind: addresses and
  // opaque hosts are checked but not rewritten.
  std::string host;
  // The port, unless none is written (or only a colon) or it is the scheme's default (443
  // for "https"): the rules drop a default port, so "https://a:443/" has none.
  std::optional<std::uint16_t> port;
  // For a special scheme the path as the rules write it: backslashes read as slashes, the
  // segments "." and ".." (also percent-encoded) resolved, characters outside the path's
  // set percent-encoded, "/" when empty ("https://a.nl?x" has the path "/"). Empty for the
  // other schemes, whose paths are not read.
  std::string path;
  // The text between "?" and "#" as written, for a special scheme; an empty "?" is an empty
  // query, no "?" none.
  std::optional<std::string> query;
  bool fragment = false;  // A "#" follows the host, even with nothing after it.
};

// `input` read as an absolute URL, or nothing when the URL rules refuse it. First, as the
// rules say, leading and trailing C0 controls and spaces are dropped, and every tab, line
// feed and carriage return removed. Then refused, each on its own:
// - no scheme: the text does not start with an ASCII letter followed by letters, digits,
//   "+", "-" or "." up to a colon;
// - for a special scheme (after any run of slashes and backslashes behind the colon): an
//   empty host; a host with a forbidden character after percent-decoding (space, "%", "<",
//   ">", "^", "|", a control, ...); a host that ends in a number but is no IPv4 address (a
//   part over 255 before the last, the last too large for the bits left of 32, more than
//   four parts, a digit beyond its part's radix); brackets that hold no IPv6 address;
// - for a non-special scheme with "//": a port without a host, a forbidden host character
//   (space, "<", ">", "^", "|", ...) or brackets that hold no IPv6 address;
// - for both: an "@" with no host after it, and a port that is not all digits or over 65,535.
// Thread-safe.
std::optional<Url> parse(std::string_view input);

}  // namespace morvel_base::url
