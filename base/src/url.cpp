/*
 * Takes a URL string apart and decides what kind of host it names. parse() cleans the text, reads
 * the scheme and picks a route: "file" and URLs without an authority return early, the others go
 * through parse_authority(), which cuts the text at its delimiters and passes the host and path to
 * their own parsers. Special schemes get the strict host rules and a normalised path; other
 * schemes only have their host classified. There is no shared state, and a failure in a helper's
 * verdict on the host or port leaves no result at all.
 */
#include "base/src/url.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "base/src/text.h"

namespace morvel_base::url {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::ascii_lower;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The default port of a special scheme, or nothing for "file" and non-special schemes.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

bool forbidden_host_code_point(char c) {
  // The explicit length is needed because the list begins with a NUL, at which a plain C string
  // would end.
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// The IPv4 number parser: nothing on failure, else the value (saturated far above 2^32).
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  // A bare "0x" leaves no digits and counts as 0, while a lone "0" stays decimal. "08" fails, as 8
  // is no octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    const std::optional<std::uint8_t> digit = morvel_base::text::hex_digit(c);
    if (!digit || *digit >= radix) {
      return std::nullopt;
    }
    // The cap keeps the next multiplication within 64 bits however long the input is, and 2^40 is
    // still too large for the range checks in valid_ipv4().
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + *digit,
                                    std::uint64_t{1} << 40);
  }
  return value;
}

// Looks at the last label only, after dropping one trailing dot. A label of digits counts even
// where ipv4_number() refuses it, so "a.08" is sent to valid_ipv4() and fails there instead of
// passing as a domain.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = text::split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
    return true;
  }
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = text::split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return false;
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = ipv4_number(part);
    if (!number) {
      return false;
    }
    numbers.push_back(*number);
  }
  // Each number but the last stands for one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return false;
    }
  }
  // The last number fills the bytes that are left. "127.1" has two numbers, so the last may be
  // anything below 2^24; a single number may be anything below 2^32, and with four the limit is
  // 256.
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// The IPv6 parser, for the text between the brackets; only whether it succeeds matters here.
bool valid_ipv6(std::string_view input) {
  // Counts the 16-bit groups of the address, of which there are eight. A "::" counts as one group
  // too, so at most seven can be written beside it. `compress` remembers that one was seen.
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pos = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto more = [&] { return pos < input.size(); };
  if (at(pos) == ':') {
    if (at(pos + 1) != ':') {
      return false;
    }
    pos += 2;
    compress = ++piece;
  }
  while (more()) {
    if (piece == 8) {
      return false;
    }
    // The colon that ends a group is consumed further down, so a colon here is the second of a
    // "::". Only one is allowed, since two would leave the length of each gap open.
    if (input[pos] == ':') {
      if (compress) {
        return false;
      }
      ++pos;
      compress = ++piece;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && more() && morvel_base::text::hex_digit(input[pos])) {
      ++pos;
      ++length;
    }
    // A dotted IPv4 tail fills two groups, so at most six may come before it. Its first digits
    // were already read as hex digits, so pos goes back to read them again as decimal.
    if (more() && input[pos] == '.') {
      if (length == 0 || piece > 6) {
        return false;
      }
      pos -= length;
      int numbers_seen = 0;
      while (more()) {
        if (numbers_seen > 0) {
          if (input[pos] != '.' || numbers_seen >= 4) {
            return false;
          }
          ++pos;
        }
        if (!more() || !is_digit(input[pos])) {
          return false;
        }
        std::optional<int> value;
        while (more() && is_digit(input[pos])) {
          const int digit = input[pos] - '0';
          if (!value) {
            value = digit;
          } else if (*value == 0) {
            // Another digit after a 0 is a leading zero: "0" is accepted, "01" is not.
            return false;
          } else {
            value = *value * 10 + digit;
          }
          if (*value > 255) {
            return false;
          }
          ++pos;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      // The tail's loop ran to the end of the input, so nothing can follow the IPv4 part, and it
      // must have exactly four numbers.
      return numbers_seen == 4 && (compress || piece == 8);
    }
    if (more() && input[pos] == ':') {
      ++pos;
      // A single colon at the end promises a group that never comes: "1:" fails, but "1::" goes on
      // to the compression branch.
      if (!more()) {
        return false;
      }
    } else if (more()) {
      return false;
    }
    ++piece;
  }
  // Fewer than eight groups are enough only if a "::" stands for the rest: "::1" ends with piece
  // at 2 and passes, "1:2" fails.
  return compress || piece == 8;
}

// Decodes in one pass and leaves a "%" without two hex digits as it stands. "%2541" becomes "%41"
// and is not decoded again; in a domain the remaining "%" is then refused.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const std::optional<std::uint8_t> high =
        escape ? morvel_base::text::hex_digit(text[i + 1]) : std::nullopt;
    const std::optional<std::uint8_t> low =
        escape ? morvel_base::text::hex_digit(text[i + 2]) : std::nullopt;
    if (high && low) {
      out += static_cast<char>(*high << 4 | *low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host parser of a special URL: its kind and, for a domain, the domain; nothing on
// failure.
std::optional<std::pair<HostKind, std::string>> parse_special_host(std::string_view input) {
  using Host = std::pair<HostKind, std::string>;
  if (!input.empty() && input.front() == '[') {
    // A lone "[" fails the first test, so the text has at least two characters when the brackets
    // are cut off.
    if (input.back() != ']' || !valid_ipv6(input.substr(1, input.size() - 2))) {
      return std::nullopt;
    }
    return Host(HostKind::Ipv6, "");
  }
  const std::string decoded = percent_decode(input);
  if (std::any_of(decoded.begin(), decoded.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // Only the IDNA mapping can tell what this host is; see HostKind::Unmapped.
    return Host(HostKind::Unmapped, "");
  }
  std::string domain = ascii_lower(decoded);
  // Checked after decoding, so an escaped delimiter such as "%2F" is refused as well and can't end
  // up inside a domain.
  if (domain.empty() || std::any_of(domain.begin(), domain.end(), forbidden_domain_code_point)) {
    return std::nullopt;
  }
  if (ends_in_a_number(domain)) {
    if (!valid_ipv4(domain)) {
      return std::nullopt;
    }
    return Host(HostKind::Ipv4, "");
  }
  return Host(HostKind::Domain, std::move(domain));
}

// The host parser of a non-special URL; nothing on failure.
std::optional<HostKind> parse_opaque_host(std::string_view input) {
  // Nothing is decoded here, so "%" may stand in the host. An empty host passes as Opaque;
  // parse_authority() decides beforehand whether one is allowed.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || !valid_ipv6(input.substr(1, input.size() - 2))) {
      return std::nullopt;
    }
    return HostKind::Ipv6;
  }
  if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) {
    return std::nullopt;
  }
  return HostKind::Opaque;
}

bool single_dot(std::string_view segment) {
  return segment == "." || ascii_lower(segment) == "%2e";
}

// The escaped spellings count as dots too, in either case, so "/a/%2E%2e/b" climbs just as
// "/a/../b" does.
bool double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Appends `c` as the path state writes it: the path percent-encode set escaped.
void append_path_code_point(std::string& out, char c) {
  // Bytes above 0x7e are escaped one at a time, so a UTF-8 "é" becomes "%C3%A9". "%" is not in the
  // set: escapes already in the input stay as they are and are not escaped twice.
  const auto byte = static_cast<unsigned char>(c);
  static constexpr std::string_view kEscaped = " \"#<>?`{}";
  if (byte < 0x20 || byte > 0x7e || kEscaped.find(c) != std::string_view::npos) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  } else {
    out += c;
  }
}

// The path of a special URL from `input` (what stands between the authority and "?" or
// "#"), as the path state writes it.
std::string special_path(std::string_view input) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  if (!input.empty()) {
    pos = 1;  // The authority ended at this slash or backslash.
  }
  bool more = !input.empty();
  while (more) {
    const std::size_t end = input.find_first_of("/\\", pos);
    const std::string_view segment =
        input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    more = end != std::string_view::npos;
    if (double_dot(segment)) {
      // At the root there is nothing to remove, and ".." has no effect.
      if (!segments.empty()) {
        segments.pop_back();
      }
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (!more) {
        segments.emplace_back();
      }
    } else if (single_dot(segment)) {
      if (!more) {
        segments.emplace_back();
      }
    } else {
      std::string written;
      for (const char c : segment) {
        append_path_code_point(written, c);
      }
      segments.push_back(std::move(written));
    }
    // After the last segment `end` is npos and this wraps to 0, but `more` is false by then and
    // pos is not read again.
    pos = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path.empty() ? "/" : path;
}

// The authority and what follows it, for a URL whose scheme is known; nothing on failure.
std::optional<Url> parse_authority(Url url, std::string_view rest) {
  const bool special = is_special(url.scheme);
  // A backslash ends the authority for special schemes only; elsewhere it stays in the host, where
  // it is a forbidden character.
  const std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? "" : rest.substr(end);
  const std::size_t hash = after.find('#');
  url.fragment = hash != std::string_view::npos;
  if (special) {
    // The fragment is cut off before looking for "?", so a question mark behind "#" does not start
    // a query.
    const std::string_view before_fragment = after.substr(0, hash);
    const std::size_t question = before_fragment.find('?');
    url.path = special_path(before_fragment.substr(0, question));
    if (question != std::string_view::npos) {
      url.query = std::string(before_fragment.substr(question + 1));
    }
  }

  std::string_view host_and_port = authority;
  // The last "@" ends the credentials: in "a@b@c" the host is "c".
  const std::size_t at_sign = authority.rfind('@');
  if (at_sign != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at_sign);
    // The user name ends at the first colon: both parts are empty only for "" and ":".
    url.credentials = !credentials.empty() && credentials != ":";
    host_and_port = authority.substr(at_sign + 1);
    if (host_and_port.empty()) {
      return std::nullopt;
    }
  }
  // Finds the colon before the port, passing over those inside an IPv6 address's brackets. The
  // first one outside them counts; in "a:1:2" the second lands in the port text and fails as a
  // non-digit.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[') {
      in_brackets = true;
    } else if (host_and_port[i] == ']') {
      in_brackets = false;
    } else if (host_and_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = host_and_port.substr(0, colon);
  if (host.empty() && (special || colon != std::string_view::npos)) {
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = host_and_port.substr(colon + 1);
    std::uint32_t value = 0;
    for (const char c : port) {
      if (!is_digit(c)) {
        return std::nullopt;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so value stays small enough not to overflow however long the
      // port text is, and leading zeros do no harm.
      if (value > 65'535) {
        return std::nullopt;
      }
    }
    if (!port.empty() && default_port(url.scheme) != value) {
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  if (special) {
    std::optional<std::pair<HostKind, std::string>> parsed_host = parse_special_host(host);
    if (!parsed_host) {
      return std::nullopt;
    }
    url.host_kind = parsed_host->first;
    url.host = std::move(parsed_host->second);
  } else {
    const std::optional<HostKind> kind = parse_opaque_host(host);
    if (!kind) {
      return std::nullopt;
    }
    url.host_kind = *kind;
  }
  return url;
}

}  // namespace

std::optional<Url> parse(std::string_view input) {
  // The URL rules first drop leading and trailing C0 controls and spaces and every tab and
  // line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string cleaned;
  std::copy_if(input.begin(), input.end(), std::back_inserter(cleaned),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  const std::string_view url_text = cleaned;

  if (url_text.empty() || !is_alpha(url_text.front())) {
    return std::nullopt;
  }
  const std::size_t scheme_end = url_text.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  // The first character that can't belong to a scheme must be the colon. Text without one, such as
  // a relative reference, is no URL here.
  if (scheme_end == std::string_view::npos || url_text[scheme_end] != ':') {
    return std::nullopt;
  }
  Url url;
  url.scheme = ascii_lower(url_text.substr(0, scheme_end));
  std::string_view rest = url_text.substr(scheme_end + 1);
  if (url.scheme == "file") {
    // No user of this module takes file URLs, so their host and path rules are not written.
    url.host_kind = HostKind::Unread;
    url.fragment = rest.find('#') != std::string_view::npos;
    return url;
  }
  // With nothing but slashes left the search gives npos, and the minimum then removes exactly what
  // is there. The empty authority that remains fails for lack of a host.
  if (is_special(url.scheme)) {
    // Any run of slashes and backslashes may stand before the authority.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    return parse_authority(std::move(url), rest);
  }
  if (rest.starts_with("//")) {
    return parse_authority(std::move(url), rest.substr(2));
  }
  // Without "//" there is no authority to read: for "mailto:a@b" only the scheme and whether a
  // fragment follows are recorded.
  url.fragment = rest.find('#') != std::string_view::npos;
  return url;
}

}  // namespace morvel_base::url
