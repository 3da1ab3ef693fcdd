#include "core/src/agenda.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "base/src/civil.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "base/src/zones.h"
#include "core/src/bandhelper.h"
#include "core/src/records.h"

namespace morvel_show_core::agenda {
namespace {

namespace bj = boost::json;
namespace civil = morvel_base::civil;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_base::text::fixed_digits;

// ---------------------------------------------------------------------------------------------
// Dates and times

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYY-MM-DD at the start of `text`.
std::optional<civil::Date> read_date_prefix(std::string_view text) {
  const std::optional<int> year = fixed_digits(text, 0, 4);
  const std::optional<int> month = fixed_digits(text, 5, 2);
  const std::optional<int> day = fixed_digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > civil::days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return civil::Date{*year, *month, *day};
}

// ---------------------------------------------------------------------------------------------
// Records

constexpr std::string_view kEventFields[] = {
    "id",      "uid",  "title",     "location",       "description", "start",        "end",
    "all_day", "zone", "cancelled", "source_present", "set_id",      "source_fields"};
constexpr std::string_view kCacheFields[] = {"events", "fetched_at"};

Result<SourceFields> read_source_fields(const record::Fields& fields, std::size_t index) {
  const bj::value* found = TRY(fields.value(index));
  return source_fields_from_json(*found);
}

bool valid_title(std::string_view title) {
  return valid_text(title, 1, kMaxTitle) && !text::trim(title).empty();
}

bool valid_source_fields(const SourceFields& source_fields) {
  if (source_fields.size() > kMaxSourceFields) {
    return false;
  }
  return std::all_of(source_fields.begin(), source_fields.end(), [](const auto& entry) {
    return valid_text(entry.first, 1, kMaxSourceFieldKey) &&
           valid_text(entry.second, 0, kMaxSourceFieldValue);
  });
}

// Checks 1 to 8 of an event: everything but its times and size.
bool valid_fields(const Event& event) {
  return event.id == event_id(event.uid) && valid_text(event.uid, 1, kMaxUid) &&
         valid_title(event.title) && valid_multiline(event.location, kMaxLocation) &&
         valid_multiline(event.description, kMaxDescription) && known_zone(event.zone) &&
         (!event.set_id.has_value() || morvel_base::uuid::is_uuid(*event.set_id)) &&
         valid_source_fields(event.source_fields);
}

Result<void> validate_times(const Event& event) {
  if (event.all_day) {
    if (!is_date(event.start) || !is_date(event.end)) {
      return Error(kInvalidDate);
    }
    // Both are valid YYYY-MM-DD texts, whose byte order is their calendar order.
    if (event.end <= event.start) {
      return Error(kEndDateNotAfter);
    }
    return {};
  }
  const std::optional<Instant> start = read_date_time(event.start);
  const std::optional<Instant> end = read_date_time(event.end);
  if (!start || !end) {
    return Error(kInvalidTime);
  }
  if (*end < *start) {
    return Error(kEndBeforeStart);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// URLs, by the WHATWG URL Standard's basic parser (no base URL), as far as the feed check
// needs: whether the text parses, and its scheme, credentials, host, port and fragment.

struct ParsedUrl {
  std::string scheme;
  bool credentials = false;  // A non-empty user name or password.
  // The host as the URL rules serialise it, for ASCII domains; nothing for IP addresses,
  // opaque hosts and non-ASCII domains. The IDNA mapping could turn some of the latter
  // (full-width letters, say) into kAgendaHost, but the feed check refuses every host that is
  // not written plainly, so they need no mapping here.
  std::optional<std::string> domain;
  bool port = false;  // A port other than the scheme's default.
  bool fragment = false;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return ascii_lower(c); });
  return lower;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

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
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    const std::optional<std::uint8_t> digit = text::hex_digit(c);
    if (!digit || *digit >= radix) {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + *digit,
                                    std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = text.find('.', begin);
    parts.push_back(text.substr(begin, dot == std::string_view::npos ? dot : dot - begin));
    if (dot == std::string_view::npos) {
      return parts;
    }
    begin = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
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
  std::vector<std::string_view> parts = split_dots(domain);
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
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return false;
    }
  }
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// The IPv6 parser, for the text between the brackets; only whether it succeeds matters here.
bool valid_ipv6(std::string_view input) {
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
    if (input[pos] == ':') {
      if (compress) {
        return false;
      }
      ++pos;
      compress = ++piece;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && more() && text::hex_digit(input[pos])) {
      ++pos;
      ++length;
    }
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
      return numbers_seen == 4 && (compress || piece == 8);
    }
    if (more() && input[pos] == ':') {
      ++pos;
      if (!more()) {
        return false;
      }
    } else if (more()) {
      return false;
    }
    ++piece;
  }
  return compress || piece == 8;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size();
    const std::optional<std::uint8_t> high = escape ? text::hex_digit(text[i + 1]) : std::nullopt;
    const std::optional<std::uint8_t> low = escape ? text::hex_digit(text[i + 2]) : std::nullopt;
    if (high && low) {
      out += static_cast<char>(*high << 4 | *low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host parser of a special URL. Nothing on failure; else the domain as described at
// ParsedUrl (itself nothing for IP addresses and non-ASCII domains).
std::optional<std::optional<std::string>> parse_special_host(std::string_view input) {
  using Host = std::optional<std::string>;
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || !valid_ipv6(input.substr(1, input.size() - 2))) {
      return std::nullopt;
    }
    return Host();
  }
  const std::string decoded = percent_decode(input);
  if (std::any_of(decoded.begin(), decoded.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // Only the IDNA mapping can tell what this host is; see ParsedUrl::domain.
    return Host();
  }
  const std::string domain = ascii_lower(decoded);
  if (domain.empty() || std::any_of(domain.begin(), domain.end(), forbidden_domain_code_point)) {
    return std::nullopt;
  }
  if (ends_in_a_number(domain)) {
    if (!valid_ipv4(domain)) {
      return std::nullopt;
    }
    return Host();
  }
  return Host(domain);
}

bool valid_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    return input.back() == ']' && valid_ipv6(input.substr(1, input.size() - 2));
  }
  return std::none_of(input.begin(), input.end(), forbidden_host_code_point);
}

// The authority and what follows it, for a URL whose scheme is known; nothing on failure.
std::optional<ParsedUrl> parse_authority(ParsedUrl url, std::string_view rest) {
  const bool special = is_special(url.scheme);
  const std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? "" : rest.substr(end);
  url.fragment = after.find('#') != std::string_view::npos;

  std::string_view host_and_port = authority;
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
      if (value > 65'535) {
        return std::nullopt;
      }
    }
    url.port = !port.empty() && default_port(url.scheme) != value;
  }
  if (special) {
    std::optional<std::optional<std::string>> domain = parse_special_host(host);
    if (!domain) {
      return std::nullopt;
    }
    url.domain = std::move(*domain);
  } else if (!valid_opaque_host(host)) {
    return std::nullopt;
  }
  return url;
}

std::optional<ParsedUrl> parse_url(std::string_view input) {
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
  if (scheme_end == std::string_view::npos || url_text[scheme_end] != ':') {
    return std::nullopt;
  }
  ParsedUrl url;
  url.scheme = ascii_lower(url_text.substr(0, scheme_end));
  std::string_view rest = url_text.substr(scheme_end + 1);
  if (url.scheme == "file") {
    // Never the feed's scheme; its parse is not followed further.
    url.fragment = rest.find('#') != std::string_view::npos;
    return url;
  }
  if (is_special(url.scheme)) {
    // Any run of slashes and backslashes may stand before the authority.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    return parse_authority(std::move(url), rest);
  }
  if (rest.starts_with("//")) {
    return parse_authority(std::move(url), rest.substr(2));
  }
  url.fragment = rest.find('#') != std::string_view::npos;
  return url;
}

// The address written plainly: "https://", kAgendaHost, then the end, a port, "/" or "?", and
// no white space or control character anywhere. URL readers differ on everything else (a
// backslash, missing or extra slashes, stripped spaces, percent-encoded hosts), and the
// address is fetched as written by another reader than the one that checked it.
bool plainly_on_agenda_host(std::string_view address) {
  if (std::any_of(address.begin(), address.end(), [](char c) { return c == ' '; }) ||
      !text::is_utf8(address) || text::has_control(address)) {
    return false;
  }
  constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size() + kAgendaHost.size() ||
      !ascii_iequal(address.substr(0, kScheme.size()), kScheme) ||
      !ascii_iequal(address.substr(kScheme.size(), kAgendaHost.size()), kAgendaHost)) {
    return false;
  }
  std::string_view rest = address.substr(kScheme.size() + kAgendaHost.size());
  if (rest.starts_with(':')) {
    rest.remove_prefix(std::min(rest.find_first_not_of("0123456789", 1), rest.size()));
  }
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

}  // namespace

// Event

bj::value Event::to_json() const {
  bj::object object;
  object.reserve(std::size(kEventFields));
  object.emplace("id", id);
  object.emplace("uid", uid);
  object.emplace("title", title);
  object.emplace("location", location);
  object.emplace("description", description);
  object.emplace("start", start);
  object.emplace("end", end);
  object.emplace("all_day", all_day);
  object.emplace("zone", zone);
  object.emplace("cancelled", cancelled);
  object.emplace("source_present", source_present);
  object.emplace("set_id", set_id.has_value() ? bj::value(*set_id) : bj::value(nullptr));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

Result<Event> Event::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kEventFields, {}));
  Event event;
  event.id = TRY(fields.text(0));
  event.uid = TRY(fields.text(1));
  event.title = TRY(fields.text(2));
  event.location = TRY(fields.text(3));
  event.description = TRY(fields.text(4));
  event.start = TRY(fields.text(5));
  event.end = TRY(fields.text(6));
  event.all_day = TRY(fields.boolean(7));
  event.zone = TRY(fields.text(8));
  event.cancelled = TRY(fields.boolean(9));
  event.source_present = TRY(fields.boolean(10));
  event.set_id = TRY(fields.optional_text(11));
  event.source_fields = TRY(read_source_fields(fields, 12));
  return event;
}

Result<void> Event::validate() const {
  if (!valid_fields(*this)) {
    return Error(kInvalidEvent);
  }
  TRY(validate_times(*this));
  if (json::record_text(to_json()).size() > kMaxEventText) {
    return Error(kEventTooLarge);
  }
  return {};
}

// Cache

bj::value Cache::to_json() const {
  bj::array list;
  list.reserve(events.size());
  for (const Event& event : events) {
    list.push_back(event.to_json());
  }
  bj::object object;
  object.emplace("events", std::move(list));
  object.emplace("fetched_at", fetched_at);
  return object;
}

Result<Cache> Cache::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kCacheFields, {}));
  const bj::array* list = TRY(fields.array(0));
  Cache cache;
  cache.events.reserve(list->size());
  for (const bj::value& element : *list) {
    Event event = TRY(Event::from_json(element));
    cache.events.push_back(std::move(event));
  }
  cache.fetched_at = TRY(fields.text(1));
  return cache;
}

Result<void> Cache::validate() const {
  if (!read_date_time(fetched_at)) {
    return Error(kInvalidFetchedAt);
  }
  if (events.size() > kMaxEvents) {
    return Error(kTooManyEvents);
  }
  std::set<std::string_view> seen;
  for (const Event& event : events) {
    TRY(event.validate());
    if (!seen.insert(event.id).second) {
      return Error(kDuplicateEvent);
    }
  }
  return {};
}

// The feed address

Result<void> validate_feed(std::string_view address) {
  if (address.size() > kMaxFeedAddress) {
    return Error(kFeedTooLong);
  }
  const std::optional<ParsedUrl> url = parse_url(address);
  if (!url) {
    return Error(kFeedInvalid);
  }
  const bool on_host = url->scheme == "https" && url->domain == kAgendaHost && !url->credentials &&
                       !url->port && !url->fragment;
  if (!on_host || !plainly_on_agenda_host(address)) {
    return Error(std::string(kFeedWrongHostPrefix) + std::string(kAgendaHost));
  }
  return {};
}

// Shared helpers

std::string event_id(std::string_view uid) { return bandhelper::stable_id("morvel_agenda", uid); }

bool is_date(std::string_view text) {
  return text.size() == 10 && read_date_prefix(text).has_value();
}

std::optional<Instant> read_date_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest zone is one more.
  if (text.size() < 20) {
    return std::nullopt;
  }
  const std::optional<civil::Date> date = read_date_prefix(text);
  const std::optional<int> hour = fixed_digits(text, 11, 2);
  const std::optional<int> minute = fixed_digits(text, 14, 2);
  const std::optional<int> second = fixed_digits(text, 17, 2);
  if (!date || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' ||
      !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (text[pos] == '.') {
    const std::size_t first = ++pos;
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) {
      return std::nullopt;
    }
  }
  std::int64_t offset_seconds = 0;
  const std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset_seconds = 0;
  } else {
    const std::optional<int> offset_hours = fixed_digits(zone, 1, 2);
    const std::optional<int> offset_minutes = fixed_digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !offset_hours ||
        !offset_minutes || *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (*offset_hours * 3'600 + *offset_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const bool leap_second = *second == 60;
  Instant instant;
  instant.seconds = civil::days_from_civil(date->year, date->month, date->day) * 86'400 +
                    *hour * 3'600 + *minute * 60 + (leap_second ? 59 : *second) - offset_seconds;
  instant.nanos = nanos + (leap_second ? 1'000'000'000 : 0);
  return instant;
}

// Time zones

bool known_zone(std::string_view name) { return morvel_base::zones::known_zone(name); }

}  // namespace morvel_show_core::agenda
