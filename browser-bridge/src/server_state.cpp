/*
 * Turns the bridge's state into compact JSON text and back, and moves that text to and from disk.
 * Reading goes from load through from_text into the read functions, where the first failing member
 * ends the whole read, so a half-filled Config never gets out. Writing goes from save through
 * to_text, and the whole text is measured before the state file is replaced. The two paths meet
 * when load finds no file: it makes an identity and saves it before returning it.
 */
#include "browser-bridge/src/server_state.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace files = morvel_base::files;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_base::Result;

// The position of a name here is the index the readers pass to Fields: fields.array(3) in
// from_text is "revoked". Moving a name without its index would read another member.
constexpr std::string_view kConfigFields[] = {"identity", "enabled", "issued", "revoked"};
constexpr std::string_view kIssuedFields[] = {"browser", "name", "member", "expires"};
constexpr std::string_view kRevocationFields[] = {"id",        "issuer",      "at",
                                                  "signature", "certificate", "intermediate"};

constexpr std::string_view kNotARecord = "Het record is geen JSON-object.";

// Records of the state are objects only: the positional form of record::Fields is refused.
Result<record::Fields> object_fields(const bj::value& json,
                                     std::span<const std::string_view> names) {
  if (!json.is_object()) {
    return Error(std::string(kNotARecord));
  }
  return record::Fields::read(json, names, {});
}

Result<Issued> read_issued(const bj::value& json) {
  const record::Fields fields = TRY(object_fields(json, kIssuedFields));
  Issued issued;
  issued.browser = TRY(fields.text(0));
  issued.name = TRY(fields.text(1));
  issued.member = TRY(fields.optional_text(2));
  issued.expires = TRY(fields.integer<std::uint64_t>(3));
  return issued;
}

bj::object issued_json(const Issued& issued) {
  bj::object out;
  out.reserve(4);
  out.emplace("browser", issued.browser);
  out.emplace("name", issued.name);
  // An absent member is written as an explicit null, so a written link always has the same four
  // keys.
  out.emplace("member", issued.member.has_value() ? bj::value(*issued.member) : bj::value());
  out.emplace("expires", issued.expires);
  return out;
}

// The record form: members in declaration order, as the state file keeps them.
bj::object revocation_record(const Revocation& revocation) {
  bj::object out;
  out.reserve(6);
  out.emplace("id", revocation.id);
  out.emplace("issuer", revocation.issuer);
  out.emplace("at", revocation.at);
  out.emplace("signature", revocation.signature);
  out.emplace("certificate", revocation.certificate);
  out.emplace("intermediate", revocation.intermediate);
  return out;
}

}  // namespace

// Holds the same six values as revocation_record, which differs only in key order. A new member
// has to be added to both, to kRevocationFields and to read().
bj::object Revocation::to_json() const {
  // Keys in ascending byte order, for writers that keep insertion order.
  bj::object out;
  out.reserve(6);
  out.emplace("at", at);
  out.emplace("certificate", certificate);
  out.emplace("id", id);
  out.emplace("intermediate", intermediate);
  out.emplace("issuer", issuer);
  out.emplace("signature", signature);
  return out;
}

Result<Revocation> Revocation::read(const bj::value& json) {
  const record::Fields fields = TRY(object_fields(json, kRevocationFields));
  Revocation revocation;
  revocation.id = TRY(fields.text(0));
  revocation.issuer = TRY(fields.text(1));
  revocation.at = TRY(fields.integer<std::uint64_t>(2));
  revocation.signature = TRY(fields.text(3));
  revocation.certificate = TRY(fields.text(4));
  revocation.intermediate = TRY(fields.text(5));
  return revocation;
}

bj::object Endpoint::to_json() const {
  bj::object out;
  out.reserve(6);
  out.emplace("host", host);
  out.emplace("id", id);
  out.emplace("namespace", namespace_);
  out.emplace("port", port);
  out.emplace("root", root);
  out.emplace("service", service);
  return out;
}

bool Config::drop_expired_links(std::uint64_t now) {
  // The comparison is strict: a link with expires 1000 stays at now 1000 and goes at 1001.
  return std::erase_if(issued, [now](const auto& entry) { return entry.second.expires < now; }) > 0;
}

bool Config::drop_expired_revocations(std::uint64_t now) {
  return std::erase_if(revoked, [now](const Revocation& revocation) {
           // `at` can be any 64-bit number from the file, so a plain sum could wrap to a small
           // value and drop a revocation far too early.
           return grants::saturating_add(revocation.at, grants::kMaxLife) < now;
         }) > 0;
}

bool Config::revoked_here(std::string_view id) const {
  // The id alone is not enough: the list also holds other bridges' revocations, and one of those
  // naming the same grant id must not count as this bridge's own.
  return std::any_of(revoked.begin(), revoked.end(), [&](const Revocation& revocation) {
    return revocation.id == id && revocation.issuer == identity.id;
  });
}

std::string revocation_text(std::string_view issuer, std::string_view grant_id, std::uint64_t at) {
  std::string text(protocol::kRevocationLabel);
  // The NUL bytes keep the parts apart: without them issuer "ab" with grant "c" and issuer "a"
  // with grant "bc" would give the same text. They are pushed as characters because appending a
  // "\0" literal would add nothing.
  text.push_back('\0');
  text.append(issuer).push_back('\0');
  text.append(grant_id).push_back('\0');
  text.append(std::to_string(at));
  return text;
}

std::string to_text(const Config& config) {
  bj::object issued;
  issued.reserve(config.issued.size());
  for (const auto& [id, link] : config.issued) {  // std::map: ascending byte order.
    issued.emplace(id, issued_json(link));
  }
  bj::array revoked;
  revoked.reserve(config.revoked.size());
  for (const Revocation& revocation : config.revoked) {
    revoked.emplace_back(revocation_record(revocation));
  }
  bj::object out;
  out.reserve(4);
  out.emplace("identity", identity::to_json(config.identity));
  out.emplace("enabled", config.enabled);
  out.emplace("issued", std::move(issued));
  out.emplace("revoked", std::move(revoked));
  return morvel_base::json::record_text(out);
}

Result<Config> from_text(std::string_view text) {
  // load has already capped the file at this size; passing it here bounds text from other callers
  // too.
  const bj::value json = TRY(morvel_base::json::parse(text, kMaxStateBytes));
  const record::Fields fields = TRY(object_fields(json, kConfigFields));
  Config config;
  const bj::value* identity = TRY(fields.value(0));
  config.identity = TRY(identity::read_identity(*identity));
  config.enabled = TRY(fields.boolean(1));
  const bj::object* issued = TRY(fields.object(2));
  for (const auto& entry : *issued) {
    Issued link = TRY(read_issued(entry.value()));
    config.issued.emplace(std::string(entry.key()), std::move(link));
  }
  const bj::array* revoked = TRY(fields.array(3));
  config.revoked.reserve(revoked->size());
  for (const bj::value& entry : *revoked) {
    Revocation revocation = TRY(Revocation::read(entry));
    config.revoked.push_back(std::move(revocation));
  }
  return config;
}

Result<Config> load(const std::filesystem::path& path, std::string_view service) {
  Result<std::optional<std::string>> read = files::read_file_if_exists(path, kMaxStateBytes);
  if (!read.has_value()) {
    if (read.error() == files::kTooLarge) {
      return Error("Bruggegevens te groot; origineel bewaard");
    }
    return Error("Bruggegevens niet leesbaar");
  }
  // Only a file that does not exist leads to a new identity. A failed read returned above, since
  // saving a fresh state then could overwrite the existing identity and links.
  if (!read->has_value()) {
    Config fresh;
    fresh.identity = TRY(identity::Identity::create(service));
    // A failed save fails the load, so the caller never gets an identity that is missing from disk
    // and would differ at the next start.
    TRY(save(path, fresh));
    return fresh;
  }
  Result<Config> config = from_text(**read);
  if (!config.has_value()) {
    return Error("Bruggegevens beschadigd; bestaand vertrouwen is bewaard");
  }
  if (config->identity.service != service || !morvel_base::uuid::is_uuid(config->identity.id)) {
    return Error("Brugidentiteit ongeldig; origineel bewaard");
  }
  TRY(config->identity.validate_saved());
  return config;
}

Result<void> save(const std::filesystem::path& path, const Config& config) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    return Error("Brugopslag ontbreekt");
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return Error("Brugopslag niet beschikbaar");
  }
  const std::string text = to_text(config);
  // Checked before the write, because load refuses a larger file: the old state stays in place and
  // readable.
  if (text.size() > kMaxStateBytes) {
    return Error("Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  }
  std::filesystem::path temporary = path;
  // "browser-bridge.json" gives "browser-bridge.tmp" in the same folder, so the later rename stays
  // within one file system.
  temporary.replace_extension("tmp");
  if (!files::write_atomically_via(path, temporary, text, files::Privacy::Private).has_value()) {
    return Error("Bruggegevens niet bewaard");
  }
  return {};
}

}  // namespace morvel_browser_bridge::server
