/*
 * Reads a device's peer settings from JSON text, writes them back and checks that they fit
 * together. from_text judges the form of each field, while the rules between fields, such as
 * publishing excluding following, are left to validate, which the caller has to run separately.
 * The band key carries much of the rest: decode turns its text into bytes, group derives a
 * discovery label from it, and without it hardly any feature may be switched on. Seeds read from
 * the file must name a port, whereas address fills in the default one.
 */
#include "peer/src/config.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_peer::config {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_show_core::cue_ownership::Ownership;
using morvel_show_core::leadership::Leadership;

constexpr std::string_view kCheckSettings = "Controleer apparaatnaam, adressen en volgmodus";
constexpr std::string_view kBadKey = "Bandcode is ongeldig";
constexpr std::string_view kNotAddress = "Gebruik een lokaal IPv4-adres, eventueel met :poort";
constexpr std::string_view kNotLocal = "Gebruik een lokaal adres en een poortnummer vanaf 1024.";
// The discovery-group label of this protocol version: 24 ASCII characters ending in a colon.
constexpr std::string_view kGroupLabel = "morvel-peer-discovery-1:";
// The label is hashed in front of the key, so changing it changes every group value, and devices
// with different labels would no longer match. A change of length stops the build.
static_assert(kGroupLabel.size() == 24);
constexpr std::size_t kMaxName = 40;
constexpr std::uint16_t kLowestPort = 1024;

// Position here equals the value of the Field enumerator below, so an entry has to be added or
// moved in both at once.
constexpr std::string_view kFields[] = {
    "name",      "key",          "enabled",     "seeds",
    "publish",   "follow",       "auto_follow", "bootstrap_blocked",
    "cue_owner", "cue_protocol", "leadership"};
enum Field : std::size_t {
  kName,
  kKey,
  kEnabled,
  kSeeds,
  kPublish,
  kFollow,
  kAutoFollow,
  kBootstrapBlocked,
  kCueOwner,
  kCueProtocol,
  kLeadership
};

// Digits only, at most `max_digits` of them, as a number up to `max`.
std::optional<unsigned> decimal(std::string_view text, std::size_t max_digits, unsigned max) {
  // The length limit comes first and keeps the conversion from overflowing: five digits reach at
  // most 99999. That is why the from_chars result goes unchecked. With limits 3 and 255, "256"
  // passes this test and fails the range test below.
  if (text.empty() || text.size() > max_digits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) {
    return std::nullopt;
  }
  return value;
}

bool valid_seed(const SocketAddress& seed) { return is_local(seed.ip) && seed.port >= kLowestPort; }

// The limit counts characters, not bytes: forty letters of two bytes each take 80 bytes and still
// pass. The UTF-8 test runs first, so the count only sees well-formed text.
bool valid_name(std::string_view name) {
  return morvel_base::text::is_utf8(name) && morvel_base::text::scalar_count(name) <= kMaxName &&
         !morvel_base::text::has_control(name);
}

// An absent field is an empty optional, not an error. When the nested record fails to read, its
// own error is replaced by one that names the field.
template <typename T>
Result<std::optional<T>> optional_record(const record::Fields& fields, std::size_t index) {
  if (fields.absent(index)) {
    return std::optional<T>();
  }
  auto read = T::from_json(*fields.find(index));
  if (!read) {
    return record::invalid_field(fields.name(index));
  }
  return std::optional<T>(std::move(read).value());
}

Result<std::vector<SocketAddress>> read_seeds(const record::Fields& fields) {
  std::vector<SocketAddress> seeds;
  if (fields.find(kSeeds) == nullptr) {
    return seeds;
  }
  const bj::array* array = TRY(fields.array(kSeeds));
  for (const bj::value& element : *array) {
    const bj::string* text = element.if_string();
    const std::optional<SocketAddress> seed =
        text == nullptr ? std::nullopt : SocketAddress::parse(*text);
    // A non-string element and unreadable text end alike, and one bad seed fails the whole read.
    // Whether the address is local is left to validate.
    if (!seed.has_value()) {
      return record::invalid_field("seeds");
    }
    seeds.push_back(*seed);
  }
  return seeds;
}

}  // namespace

std::string SocketAddress::text() const {
  return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) + '.' +
         std::to_string(ip[3]) + ':' + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::string_view> octets = morvel_base::text::split(text.substr(0, colon), '.');
  if (octets.size() != 4) {
    return std::nullopt;
  }
  SocketAddress address;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::optional<unsigned> octet = decimal(octets[i], 3, 255);
    if (!octet.has_value()) {
      return std::nullopt;
    }
    address.ip[i] = static_cast<std::uint8_t>(*octet);
  }
  const std::optional<unsigned> port = decimal(text.substr(colon + 1), 5, 65535);
  if (!port.has_value()) {
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

bool is_local(const std::array<std::uint8_t, 4>& ip) {
  return ip[0] == 10 || ip[0] == 127 || (ip[0] == 169 && ip[1] == 254) ||
         (ip[0] == 192 && ip[1] == 168) || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31);
}

// The first broken rule decides the error, so the order of the checks decides which sentence is
// reported. Leadership and cue ownership are each checked on their own and then require a key.
Result<void> Config::validate() const {
  if (leadership.has_value()) {
    TRY(leadership->validate());
    if (!key.has_value()) {
      return Error("Leiderkeuze mist een bandkoppeling");
    }
  }
  if (cue_owner.has_value()) {
    TRY(cue_owner->validate());
    if (!key.has_value()) {
      return Error("MIDI-eigenaarschap mist een bandcode");
    }
  }
  if (cue_protocol > 1 || !valid_name(name) || seeds.size() > kMaxSeeds ||
      !std::all_of(seeds.begin(), seeds.end(), valid_seed)) {
    return Error(kCheckSettings);
  }
  // A publisher follows nobody. Any other device follows one fixed UUID, follows automatically, or
  // does neither, but not both.
  if (publish) {
    if (follow.has_value() || auto_follow) {
      return Error(kCheckSettings);
    }
  } else if ((auto_follow && follow.has_value()) ||
             (follow.has_value() && !morvel_base::uuid::is_uuid(*follow))) {
    return Error(kCheckSettings);
  }
  // Without a key only an idle configuration is valid; a name and seeds may already be filled in.
  if (!key.has_value()) {
    if (publish || enabled || follow.has_value() || auto_follow) {
      return Error("Koppel eerst met een bandcode");
    }
    return {};
  }
  // Only success matters here; the decoded bytes are dropped.
  TRY(decode(*key));
  return {};
}

// Hashes the label followed by the key's text, not its decoded bytes, and keeps the first 32 of
// the 64 hexadecimal digits.
std::optional<std::string> Config::group() const {
  if (!key.has_value()) {
    return std::nullopt;
  }
  std::string labelled(kGroupLabel);
  labelled += *key;
  return morvel_base::sha256::hex(labelled).substr(0, 32);
}

bj::value Config::to_json() const {
  bj::object out;
  out.emplace("name", name);
  out.emplace("key", record::optional_json(key));
  out.emplace("enabled", enabled);
  bj::array seed_texts;
  for (const SocketAddress& seed : seeds) {
    seed_texts.emplace_back(seed.text());
  }
  out.emplace("seeds", std::move(seed_texts));
  out.emplace("publish", publish);
  out.emplace("follow", record::optional_json(follow));
  // From here on a field is written only when it differs from the default that from_text fills in,
  // so leaving it out loses nothing on reading back.
  if (auto_follow) {
    out.emplace("auto_follow", true);
  }
  if (bootstrap_blocked) {
    out.emplace("bootstrap_blocked", true);
  }
  if (cue_owner.has_value()) {
    out.emplace("cue_owner", cue_owner->to_json());
  }
  if (cue_protocol != 0) {
    out.emplace("cue_protocol", cue_protocol);
  }
  if (leadership.has_value()) {
    out.emplace("leadership", leadership->to_json());
  }
  return out;
}

std::string Config::to_text() const { return morvel_base::json::record_text(to_json()); }

Result<Config> Config::from_text(std::string_view text) {
  const bj::value json = TRY(morvel_base::json::parse(text, kMaxFile));
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  Config config;
  config.name = TRY(fields.text_or(kName, ""));
  config.key = TRY(fields.optional_text(kKey));
  config.enabled = TRY(fields.boolean_or(kEnabled, false));
  config.seeds = TRY(read_seeds(fields));
  config.publish = TRY(fields.boolean_or(kPublish, false));
  config.follow = TRY(fields.optional_text(kFollow));
  config.auto_follow = TRY(fields.boolean_or(kAutoFollow, false));
  config.bootstrap_blocked = TRY(fields.boolean_or(kBootstrapBlocked, false));
  config.cue_owner = TRY(optional_record<Ownership>(fields, kCueOwner));
  config.cue_protocol = TRY(fields.integer_or<std::uint8_t>(kCueProtocol, 0));
  config.leadership = TRY(optional_record<Leadership>(fields, kLeadership));
  return config;
}

Result<KeyBytes> decode(std::string_view key) {
  if (key.size() != 64 || key == std::string(64, '0')) {
    return Error(kBadKey);
  }
  KeyBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::optional<std::uint8_t> high = morvel_base::text::hex_digit(key[2 * i]);
    const std::optional<std::uint8_t> low = morvel_base::text::hex_digit(key[2 * i + 1]);
    if (!high.has_value() || !low.has_value()) {
      return Error(kBadKey);
    }
    // The first digit of a pair is the high half: "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
    bytes[i] = static_cast<std::uint8_t>((*high << 4) | *low);
  }
  return bytes;
}

Result<SocketAddress> address(std::string_view seed) {
  std::string text(seed);
  if (text.find(':') == std::string::npos) {
    text += ':' + std::to_string(kDefaultPort);
  }
  const std::optional<SocketAddress> parsed = SocketAddress::parse(text);
  if (!parsed.has_value()) {
    return Error(kNotAddress);
  }
  // Reached only by well-formed text, so a wrong notation and a forbidden address or port get
  // different sentences.
  if (!valid_seed(*parsed)) {
    return Error(kNotLocal);
  }
  return *parsed;
}

// A version 4 UUID has 122 random bits, so two supply 244. Hashing them together spreads these
// over 64 hexadecimal digits, the length decode expects.
std::string new_key() {
  const morvel_base::uuid::Bytes first = morvel_base::uuid::new_v4_bytes();
  const morvel_base::uuid::Bytes second = morvel_base::uuid::new_v4_bytes();
  morvel_base::sha256::Hasher hasher;
  hasher.update(first);
  hasher.update(second);
  return morvel_base::sha256::to_hex(hasher.finish());
}

}  // namespace morvel_peer::config
