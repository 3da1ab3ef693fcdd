#include "network/src/diagnostics.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <pcre2.h>

#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "network/src/companion.h"
#include "network/src/companion_endpoint.h"
#include "network/src/companion_link.h"
#include "network/src/gateway_client.h"

namespace morvel_network::diagnostics {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kRedacted = "[weggefilterd]";
constexpr std::size_t kMaxInput = 2048;
constexpr std::size_t kMaxOutput = 300;
constexpr std::size_t kMaxLogs = 30;
constexpr std::size_t kMaxOutdated = 15;
constexpr std::uint64_t kMaxCount = 9'007'199'254'740'991;
constexpr std::string_view kApps[] = {"diredadi", "sorvane", "recorder"};
constexpr std::string_view kRoster[] = {"Harlo", "Varnel", "Orik-Joss", "Ravik", "Telvi"};
constexpr std::string_view kPlatforms[] = {"mac", "web", "linux", "android", "windows"};

// Every filter runs on the whole original text and what they match goes together: a filter
// that ran after another had already cut the text would no longer know the secret around
// the cut (a device id that lost one group to the number filter is no id any more). Only a
// match that begins inside one of an earlier filter is left out, as its start belongs to
// the text that filter took (the "s:/" of a link is no drive path running to the end).
// Each pattern is written so that its work grows with the length of the text, not with its
// square: repeats that can never give back a character usefully are possessive, and where
// a failure after a certain point means that no later start can match either, (*COMMIT) or
// (*SKIP) says so. Filter 7's labels are the device code's, the sync format's, the band
// code's, the sync token's prefix and the vendor key prefix "sk-".
constexpr std::string_view kFilters[] = {
    R"((?is)-----BEGIN [A-Z0-9 ]++-----(*COMMIT).*?-----END [A-Z0-9 ]++-----)",
    R"((?i)\b(?:wachtwoord|password|passwd|pincode|token|api[ _-]?key|secret)\s*+[:=]\s*+[^\s,;]++)",
    R"((?i)\b(?:apparaatcode|device[ _-]?code|pairing[ _-]?code|koppelcode|verificatiecode)\s*+[:=#]?\s*+[^\s,;]++)",
    R"((?i)\b(?:songtekst|lyrics?|couplet|refrein|songtitel)\s*+[:=].*+)",
    R"([0-9]{6,}+)",
    R"(["\x{201C}][^"\x{201D}]{30,}+(*COMMIT)["\x{201D}])",
    R"((?i)\b(?:morvel-cloud-1|morvel-sync-1|morvel-peer-1|sk-)[^\s,;]*+)",
    R"((?i)\b(?:https?|file)://[^\s<>]++)",
    R"((?i)(?:[a-z]:[\\/]|/(?:Users|home|data|storage|tmp|var)/)[^<>]++)",
    R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]++)?\b)",
    R"((?i)\b(?:[0-9a-f]{1,4}:){2,}[0-9a-f:]+\b)",
    R"((?i)\b(?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}\b)",
    R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)",
    R"((?i)\b[\p{L}\p{N}._%+-]++(*SKIP)@[\p{L}\p{N}.-]+\.\p{L}{2,}+\b)",
    R"(\+?[0-9][0-9 ()-]{8,}[0-9])",
    R"([A-Za-z0-9+/_=-]{32,}+)",
};
constexpr std::size_t kFilterCount = std::size(kFilters);
// A backstop for each start of a match; no pattern above comes near it on any text.
constexpr std::uint32_t kMatchLimit = 100'000;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;
struct ContextFree {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using Context = std::unique_ptr<pcre2_match_context, ContextFree>;

struct Stretch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// `input` with each of `found` (by where they begin) replaced by kRedacted, one for those
// that overlap or touch.
std::string replaced(std::string_view input, const std::vector<Stretch>& found) {
  std::string out;
  std::size_t kept = 0;  // Everything before it is in `out`.
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t begin = found[i].begin;
    std::size_t end = found[i].end;
    for (++i; i < found.size() && found[i].begin <= end; ++i) {
      end = std::max(end, found[i].end);
    }
    out.append(input.substr(kept, begin - kept));
    out.append(kRedacted);
    kept = end;
  }
  out.append(input.substr(kept));
  return out;
}

int count_step(pcre2_callout_block* /*block*/, void* steps) {
  ++*static_cast<std::uint64_t*>(steps);
  return 0;
}

// The compiled filters. A pattern that fails to compile is a bug the tests catch; should it
// happen anyway, no text leaves at all rather than one that a filter never saw. Counting
// filters stop at every pattern item to count it, for the tests of the engine's work; the
// others run compiled to machine code where the engine can.
class Filters {
 public:
  explicit Filters(bool counting) : counting_(counting) {
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (counting ? PCRE2_AUTO_CALLOUT : 0);
    for (std::size_t i = 0; i < kFilterCount; ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      codes_[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kFilters[i].data()),
                                    kFilters[i].size(), options, &error, &offset, nullptr));
      if (codes_[i] != nullptr && !counting) {
        (void)pcre2_jit_compile(codes_[i].get(), PCRE2_JIT_COMPLETE);  // Else interpreted.
      }
    }
  }

  // `input` with every stretch that some filter matches in it replaced by kRedacted, one
  // for stretches that overlap or touch; none when the engine fails on it. Adds the pattern
  // steps taken to `steps` when counting.
  std::optional<std::string> apply(std::string_view input, std::uint64_t* steps = nullptr) const {
    const Context context(pcre2_match_context_create(nullptr));
    if (context == nullptr) {
      return std::nullopt;
    }
    pcre2_set_match_limit(context.get(), kMatchLimit);
    std::uint64_t ignored = 0;
    if (counting_) {
      pcre2_set_callout(context.get(), count_step, steps != nullptr ? steps : &ignored);
    }
    std::vector<Stretch> found;      // Of the filters so far, by where they begin.
    std::vector<std::size_t> reach;  // reach[i]: the furthest end among found[0..i].
    std::vector<Stretch> matched;
    for (const Code& code : codes_) {
      matched.clear();
      if (code == nullptr || !matches(code.get(), context.get(), input, matched)) {
        return std::nullopt;
      }
      const std::size_t earlier = found.size();
      for (const Stretch& stretch : matched) {
        // The earlier stretches that begin before this one; does one of them reach past it?
        const auto before = std::lower_bound(
            found.begin(), found.begin() + static_cast<std::ptrdiff_t>(earlier), stretch.begin,
            [](const Stretch& s, std::size_t at) { return s.begin < at; });
        const auto count = static_cast<std::size_t>(before - found.begin());
        if (count == 0 || reach[count - 1] <= stretch.begin) {
          found.push_back(stretch);
        }
      }
      std::inplace_merge(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(earlier),
                         found.end(),
                         [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
      reach.resize(found.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        reach[i] = std::max(found[i].end, i > 0 ? reach[i - 1] : 0);
      }
    }
    return replaced(input, found);
  }

 private:
  // Adds to `found` every match of `code` in `input`, left to right without overlaps;
  // false when the engine fails.
  static bool matches(const pcre2_code* code, pcre2_match_context* context, std::string_view input,
                      std::vector<Stretch>& found) {
    const MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (data == nullptr) {
      return false;
    }
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(input.data());
    std::size_t offset = 0;
    while (offset <= input.size()) {
      const int result = pcre2_match(code, subject, input.size(), offset, 0, data.get(), context);
      if (result == PCRE2_ERROR_NOMATCH) {
        return true;
      }
      if (result < 0) {
        return false;
      }
      const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
      if (span[1] <= span[0]) {
        return false;  // No filter matches the empty text; one that did would never end.
      }
      found.push_back({span[0], span[1]});
      offset = span[1];
    }
    return true;
  }

  bool counting_;
  std::array<Code, kFilterCount> codes_;
};

const Filters& filters() {
  static const Filters compiled(false);  // Built once, thread-safe; read-only afterwards.
  return compiled;
}

std::string first_characters(std::string_view input, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < input.size(); ++taken) {
    (void)morvel_base::text::next_scalar(input, pos);
  }
  return std::string(input.substr(0, pos));
}

bool listed(std::string_view value, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool listed_text(const bj::value* value, std::span<const std::string_view> words) {
  return value != nullptr && value->is_string() && listed(value->get_string(), words);
}

std::optional<std::uint64_t> count(const bj::value& value) {
  if (const std::int64_t* number = value.if_int64()) {
    if (*number < 0) {
      return std::nullopt;
    }
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(*number), kMaxCount);
  }
  if (const std::uint64_t* number = value.if_uint64()) {
    return std::min<std::uint64_t>(*number, kMaxCount);
  }
  return std::nullopt;
}

const bj::value& member_of(const bj::value& source, std::string_view key) {
  static const bj::value kNull;
  const bj::object* object = source.if_object();
  const bj::value* found = object != nullptr ? object->if_contains(key) : nullptr;
  return found != nullptr ? *found : kNull;
}

bool fits_u32(std::string_view digits) {
  if (digits.empty()) {
    return false;
  }
  const std::size_t significant = digits.find_first_not_of('0');
  digits.remove_prefix(significant == std::string_view::npos ? digits.size() - 1 : significant);
  if (digits.size() > 10) {
    return false;
  }
  std::uint64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number <= 4'294'967'295u;
}

bj::value band_object(const bj::value& source) {
  bj::object band = fields(source, {}, {}, {"online_count", "unknown_count"});
  const bj::value& role = member_of(source, "role");
  band["role"] = listed_text(&role, std::array<std::string_view, 3>{"self", "follower", "leader"})
                     ? role
                     : bj::value();
  bj::array outdated;
  if (const bj::array* items = member_of(source, "outdated").if_array()) {
    const std::size_t considered = std::min(items->size(), kMaxOutdated);
    for (std::size_t i = 0; i < considered; ++i) {
      const bj::value& item = (*items)[i];
      const bj::value& name = member_of(item, "member");
      const bj::value& which = member_of(item, "app");
      if (!listed_text(&name, kRoster) || !listed_text(&which, kApps)) {
        continue;
      }
      outdated.emplace_back(bj::object{
          {"app", which}, {"member", name}, {"version", version(member_of(item, "version"))}});
    }
  }
  band["outdated"] = std::move(outdated);
  return band;
}

// The canonical text reads back with every object's keys in ascending byte order.
bj::value sorted(const bj::value& value) {
  return morvel_base::json::parse(morvel_base::json::canonical_text(value), SIZE_MAX).value();
}

constexpr std::string_view kUnreachable =
    "App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend.";

companion::App companion_app(std::string_view word) {
  if (word == "sorvane") {
    return companion::App::sorvane;
  }
  return word == "recorder" ? companion::App::recorder : companion::App::setlist;
}

}  // namespace

namespace history {
// The remembered failure sentences per app word, oldest first. Process-wide by design: every
// part of the application that shows a failure feeds the one diagnosis of this computer.
morvel_base::Guarded<std::map<std::string, std::deque<std::string>, std::less<>>> LOGS{
    "Herstart de diredadi-app", {}};
}  // namespace history

std::string text(std::string_view input) {
  std::string cut = first_characters(input, kMaxInput);
  if (!morvel_base::text::is_utf8(cut)) {
    return std::string();
  }
  // A text the engine cannot scan leaves the device as nothing rather than unfiltered.
  return first_characters(filters().apply(cut).value_or(std::string()), kMaxOutput);
}

namespace detail {

std::uint64_t filter_steps(std::string_view input) {
  static const Filters counting(true);
  std::uint64_t steps = 0;
  (void)counting.apply(first_characters(input, kMaxInput), &steps);
  return steps;
}

}  // namespace detail

bj::object fields(const bj::value& source, std::initializer_list<std::string_view> booleans,
                  std::initializer_list<std::string_view> texts,
                  std::initializer_list<std::string_view> counts) {
  bj::object out;
  if (!source.is_object()) {
    return out;
  }
  for (const std::string_view key : booleans) {
    if (const bj::value& value = member_of(source, key); value.is_bool()) {
      out[key] = value;
    }
  }
  for (const std::string_view key : texts) {
    if (const bj::value& value = member_of(source, key); value.is_string()) {
      out[key] = text(value.get_string());
    }
  }
  for (const std::string_view key : counts) {
    if (const std::optional<std::uint64_t> number = count(member_of(source, key))) {
      out[key] = *number;
    }
  }
  return out;
}

bj::value version(const bj::value& value) {
  const bj::string* found = value.if_string();
  if (found == nullptr || found->size() >= 32) {
    return nullptr;
  }
  const std::vector<std::string_view> parts = morvel_base::text::split(*found, '.');
  if (parts.size() != 3) {
    return nullptr;
  }
  for (std::string_view part : parts) {
    if (!part.empty() && part.front() == '+') {
      part.remove_prefix(1);
    }
    if (!fits_u32(part)) {
      return nullptr;
    }
  }
  return value;
}

Result<bj::value> app(const bj::value& raw) {
  const bj::value& name = member_of(raw, "app");
  if (!listed_text(&name, kApps)) {
    return Error("Onbekende diagnose-app");
  }
  const bj::value& platform = member_of(raw, "platform");
  const bj::value& available = member_of(raw, "available");
  bj::object duvo = fields(member_of(raw, "duvo"), {}, {"status", "last_error"}, {});
  const bj::value& role = member_of(member_of(raw, "duvo"), "role");
  if (listed_text(&role, std::array<std::string_view, 2>{"beheer", "member"})) {
    duvo["role"] = role;
  }
  std::vector<std::string> lines;
  if (const bj::array* logs = member_of(raw, "logs").if_array()) {
    for (const bj::value& line : *logs) {
      if (line.is_string()) {
        std::string redacted = text(line.get_string());
        if (!redacted.empty()) {
          lines.push_back(std::move(redacted));
        }
      }
    }
  }
  bj::array kept;
  for (std::size_t i = lines.size() > kMaxLogs ? lines.size() - kMaxLogs : 0; i < lines.size();
       ++i) {
    kept.emplace_back(lines[i]);
  }
  bj::object entry;
  entry["app"] = name;
  entry["available"] = available.is_bool() ? available.get_bool() : false;
  entry["duvo"] = std::move(duvo);
  entry["latest_version"] = version(member_of(raw, "latest_version"));
  entry["logs"] = std::move(kept);
  entry["mixer"] =
      fields(member_of(raw, "mixer"), {"connected"}, {"model", "firmware", "last_error"}, {});
  entry["network"] = fields(member_of(raw, "network"),
                            {"wifi", "direct_internet", "bridge_available", "bridge_active"}, {},
                            {"requests_today", "bytes_today"});
  entry["platform"] = listed_text(&platform, kPlatforms) ? platform : bj::value();
  entry["recorder"] =
      fields(member_of(raw, "recorder"), {"connected", "prepared"}, {"last_error"}, {});
  entry["version"] = version(member_of(raw, "version"));
  return sorted(entry);
}

Result<bj::value> report(std::string_view member, const bj::value& apps,
                         const std::optional<bj::value>& band) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           morvel_base::clock::wall_now().time_since_epoch())
                           .count();
  bj::array entries;
  if (const bj::array* raw = apps.if_array()) {
    for (const bj::value& status : *raw) {
      bj::value entry = TRY(app(status));
      entries.push_back(std::move(entry));
    }
  }
  bj::object out;
  out["apps"] = std::move(entries);
  if (band.has_value()) {
    out["band"] = band_object(*band);
  }
  out["generated_at"] = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0u;
  out["member"] = listed(member, kRoster) ? member : std::string_view();
  out["protocol"] = kProtocol;
  while (morvel_base::json::canonical_text(out).size() > kMaxReportBytes) {
    bool removed = false;
    for (bj::value& entry : out["apps"].as_array()) {
      bj::array& logs = entry.as_object()["logs"].as_array();
      if (!logs.empty()) {
        logs.erase(logs.begin());
        removed = true;
      }
    }
    if (!removed) {
      return Error("Diagnose te groot");
    }
  }
  return sorted(out);
}

void remember(std::string_view app_word, std::string_view line) {
  if (!listed(app_word, kApps)) {
    return;
  }
  auto held = history::LOGS.lock();
  if (!held) {
    return;
  }
  std::string redacted = text(line);
  std::deque<std::string>& lines = (**held)[std::string(app_word)];
  if (redacted.empty() || (!lines.empty() && lines.back() == redacted)) {
    return;
  }
  lines.push_back(std::move(redacted));
  while (lines.size() > kMaxLogs) {
    lines.pop_front();
  }
}

std::vector<std::string> logs(std::string_view app_word) {
  auto held = history::LOGS.lock();
  if (!held) {
    return {};
  }
  const auto found = (*held)->find(app_word);
  if (found == (*held)->end()) {
    return {};
  }
  return {found->second.begin(), found->second.end()};
}

Result<bj::value> snapshot(const bj::value& raw) {
  bj::object copy = raw.is_object() ? raw.get_object() : bj::object();
  bj::array lines;
  const bj::value& name = member_of(raw, "app");
  if (name.is_string()) {
    for (std::string& line : logs(name.get_string())) {
      lines.emplace_back(std::move(line));
    }
  }
  if (const bj::array* own = member_of(raw, "logs").if_array()) {
    for (const bj::value& line : *own) {
      if (line.is_string()) {
        lines.emplace_back(text(line.get_string()));
      }
    }
  }
  copy["logs"] = std::move(lines);
  return app(copy);
}

bj::value network() {
  const bj::value status = gateway::transport_status();
  const auto take = [&status](std::string_view key) { return member_of(status, key); };
  bj::object out;
  out["wifi"] = nullptr;
  out["direct_internet"] = nullptr;
  out["bridge_available"] = take("available");
  out["bridge_active"] = take("mobile_tunnel_active");
  out["requests_today"] = take("requests_today");
  out["bytes_today"] = take("bytes_today");
  return out;
}

Result<bj::value> collect(const bj::value& own, std::string_view member,
                          const std::optional<bj::value>& band) {
  const bj::value& own_name = member_of(own, "app");
  bj::array entries;
  bool management = false;
  for (const std::string_view word : kApps) {
    bj::value entry;
    if (own_name.is_string() && own_name.get_string() == word) {
      entry = own;
    } else if (Result<bj::value> answered =
                   companion::query(companion_app(word), companion::Query::diagnostics())) {
      entry = std::move(*answered);
    } else {
      entry = bj::object{{"app", word}, {"available", false}, {"logs", bj::array{kUnreachable}}};
    }
    const bj::value& role = member_of(member_of(entry, "duvo"), "role");
    const bj::value& name = member_of(entry, "app");
    management = management || (name.is_string() && name.get_string() == "sorvane" &&
                                role.is_string() && role.get_string() == "beheer");
    entries.push_back(std::move(entry));
  }
  return report(member, entries, management ? band : std::nullopt);
}

Result<bj::value> validate(const bj::value& received) {
  const bj::value& protocol = member_of(received, "protocol");
  if (!protocol.is_string() || protocol.get_string() != kProtocol ||
      morvel_base::json::canonical_text(received).size() > kMaxReportBytes) {
    return Error("Diagnose ongeldig of te groot");
  }
  const bj::array* apps = member_of(received, "apps").if_array();
  if (apps == nullptr || apps->empty() || apps->size() > 3) {
    return Error("Diagnose-apps ontbreken");
  }
  const bj::value& member = member_of(received, "member");
  std::optional<bj::value> band;
  if (const bj::value* found = received.as_object().if_contains("band")) {
    band = *found;
  }
  bj::value rebuilt =
      TRY(report(member.is_string() ? std::string_view(member.get_string()) : std::string_view(),
                 *apps, band));
  const std::optional<std::uint64_t> generated = [&]() -> std::optional<std::uint64_t> {
    const bj::value& at = member_of(received, "generated_at");
    if (const std::int64_t* number = at.if_int64(); number != nullptr && *number >= 0) {
      return static_cast<std::uint64_t>(*number);
    }
    if (const std::uint64_t* number = at.if_uint64()) {
      return *number;
    }
    return std::nullopt;
  }();
  if (!generated.has_value()) {
    return Error("Diagnosetijd ontbreekt");
  }
  rebuilt.as_object()["generated_at"] = *generated;
  return rebuilt;
}

}  // namespace morvel_network::diagnostics
