/*
 * Turns the store's JSON text into a Store and back, and puts it on disk through a temporary file.
 * Reading runs in two stages: the shape is checked while the values are copied out, then the
 * filled Store is checked against the count limits and text formats, so the two messages tell a
 * malformed document from one that breaks a rule. Writing repeats none of these checks, so whoever
 * changes a Store has to keep the limits and formats, or the next read refuses the file. The
 * functions share no state.
 */
#include "duvo/src/web_store.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/json.hpp>

#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "duvo/src/lib.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kDamaged = "Duvo-webopslag beschadigd; origineel bewaard";
constexpr std::string_view kInvalid = "Duvo-webopslag ongeldig; origineel bewaard";
// The temporary file beside the store cannot be opened.
constexpr std::string_view kNotAvailable = "Duvo-webopslag niet beschikbaar";

// Calls the one-argument check of lib.h. The qualifier is needed: inside this namespace a plain
// client_key finds the two-argument hash further down instead.
bool lower_hex64(std::string_view text) { return morvel_duvo::client_key(text); }

// Boost.JSON's parser yields int64 for integers that fit it and uint64 only above that, so both
// kinds must be taken: 1700000000 arrives as int64, 9223372036854775808 as uint64. A negative
// number, a double such as 1.0 or a string gives nothing.
std::optional<std::uint64_t> unsigned_of(const bj::value& value) {
  if (value.is_uint64()) {
    return value.as_uint64();
  }
  if (value.is_int64() && value.as_int64() >= 0) {
    return static_cast<std::uint64_t>(value.as_int64());
  }
  return std::nullopt;
}

// Checks presence and type only; the formats of the texts wait for the second stage in read_store.
// Members it does not know are ignored, so they are gone after the next write.
std::optional<Record> record_of(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const bj::value* conversation = object->if_contains("conversation");
  const bj::value* created = object->if_contains("created_at");
  const bj::value* used = object->if_contains("last_used");
  if (conversation == nullptr || !conversation->is_string() || created == nullptr ||
      used == nullptr) {
    return std::nullopt;
  }
  Record record;
  record.conversation = std::string(conversation->as_string());
  const std::optional<std::uint64_t> created_at = unsigned_of(*created);
  const std::optional<std::uint64_t> last_used = unsigned_of(*used);
  if (!created_at.has_value() || !last_used.has_value()) {
    return std::nullopt;
  }
  record.created_at = *created_at;
  record.last_used = *last_used;
  // Absent and null both mean no hash. store_text writes the null form.
  if (const bj::value* hash = object->if_contains("issuer_hash");
      hash != nullptr && !hash->is_null()) {
    if (!hash->is_string()) {
      return std::nullopt;
    }
    record.issuer_hash = std::string(hash->as_string());
  }
  // May be absent, which leaves the 0 of Record. Unlike issuer_hash, an explicit null is refused,
  // since unsigned_of takes integers only.
  if (const bj::value* expires = object->if_contains("grant_expires"); expires != nullptr) {
    const std::optional<std::uint64_t> grant_expires = unsigned_of(*expires);
    if (!grant_expires.has_value()) {
      return std::nullopt;
    }
    record.grant_expires = *grant_expires;
  }
  return record;
}

std::optional<Deleted> deleted_of(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const bj::value* key = object->if_contains("key");
  const bj::value* conversation = object->if_contains("conversation");
  if (key == nullptr || !key->is_string() || conversation == nullptr ||
      !conversation->is_string()) {
    return std::nullopt;
  }
  return Deleted{std::string(key->as_string()), std::string(conversation->as_string())};
}

}  // namespace

Result<Store> read_store(std::string_view text) {
  const Result<bj::value> parsed = morvel_base::json::parse(text, kMaxStoreBytes);
  if (!parsed.has_value() || !parsed->is_object()) {
    return Error(kDamaged);
  }
  const bj::object& root = parsed->as_object();
  const bj::value* records = root.if_contains("records");
  const bj::value* deleted = root.if_contains("deleted");
  if (records == nullptr || !records->is_object() || deleted == nullptr || !deleted->is_array()) {
    return Error(kDamaged);
  }
  Store store;
  for (const auto& [key, value] : records->as_object()) {
    std::optional<Record> record = record_of(value);
    if (!record.has_value()) {
      return Error(kDamaged);
    }
    // Keys are unique within a Boost.JSON object, so emplace never meets one it already holds.
    store.records.emplace(std::string(key), std::move(*record));
  }
  for (const bj::value& value : deleted->as_array()) {
    std::optional<Deleted> entry = deleted_of(value);
    if (!entry.has_value()) {
      return Error(kDamaged);
    }
    store.deleted.push_back(std::move(*entry));
  }
  // Both limits are inclusive: 32 records pass and 33 do not. As this comes after the loops, a
  // malformed entry is reported as damaged even when there are too many as well.
  if (store.records.size() > kMaxRecords || store.deleted.size() > kMaxDeleted) {
    return Error(kInvalid);
  }
  for (const auto& [key, record] : store.records) {
    if (!lower_hex64(key) || !uuid(record.conversation) ||
        (record.issuer_hash.has_value() && !lower_hex64(*record.issuer_hash))) {
      return Error(kInvalid);
    }
  }
  for (const Deleted& entry : store.deleted) {
    if (!lower_hex64(entry.key) || !uuid(entry.conversation)) {
      return Error(kInvalid);
    }
  }
  return store;
}

// The map is sorted and a Boost.JSON object keeps insertion order, so equal stores give identical
// bytes.
std::string store_text(const Store& store) {
  bj::object records;
  for (const auto& [key, record] : store.records) {
    bj::object entry;
    entry["conversation"] = record.conversation;
    entry["created_at"] = record.created_at;
    entry["last_used"] = record.last_used;
    entry["issuer_hash"] =
        record.issuer_hash.has_value() ? bj::value(*record.issuer_hash) : bj::value(nullptr);
    entry["grant_expires"] = record.grant_expires;
    records[key] = std::move(entry);
  }
  bj::array deleted;
  for (const Deleted& entry : store.deleted) {
    deleted.push_back(bj::object{{"key", entry.key}, {"conversation", entry.conversation}});
  }
  bj::object root;
  root["records"] = std::move(records);
  root["deleted"] = std::move(deleted);
  return bj::serialize(root);
}

namespace {

// Whether the temporary file can be made where the write makes it: whatever holds its name
// unlinked (never opened), then created exclusively, 0600. What it made is removed again; the
// write makes it anew. One writer at a time per store (the relay's lock).
bool temporary_opens(const std::filesystem::path& temporary) {
  // ENOENT means the name was already free. Another failure, such as a directory of that name,
  // means the temporary file cannot be made there.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  // Made and, as it goes, removed again by base's one temporary file.
  return morvel_base::files::HeldTemporary::create(temporary, morvel_base::files::Privacy::Private)
      .has_value();
}

}  // namespace

Result<void> write(const std::filesystem::path& path, const Store& store) {
  std::filesystem::path temporary = path;
  // Only the last extension is replaced, so duvo-web.json gives duvo-web.new in the same folder,
  // where a rename can put it in the store's place.
  temporary.replace_extension("new");
  // Tried separately so that a file that cannot be made gets its own message; failures after this
  // share the one below.
  if (!temporary_opens(temporary)) {
    return Error(kNotAvailable);
  }
  const Result<void> written = morvel_base::files::write_atomically_via(
      path, temporary, store_text(store), morvel_base::files::Privacy::Private);
  if (!written.has_value()) {
    return Error("Duvo-webopslag niet bewaard");
  }
  return {};
}

std::string client_key(std::string_view issuer, std::string_view grant_id) {
  std::string text(kClientKeyLabel);
  // Appended as a char, because the literal "\0" would add nothing. The separators keep issuer
  // "ab" with grant "c" apart from issuer "a" with grant "bc".
  text += '\0';
  text += issuer;
  text += '\0';
  text += grant_id;
  return morvel_base::sha256::hex(text);
}

bool expired(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (object == nullptr) {
    return false;
  }
  // Only a JSON true counts; 1 or "true" does not.
  const auto is_true = [object](std::string_view key) {
    const bj::value* value = object->if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  if (is_true("outdated") || is_true("expired")) {
    return true;
  }
  const bj::value* status = object->if_contains("status");
  if (status == nullptr || !(status->is_int64() || status->is_uint64())) {
    return false;
  }
  // A negative status has no unsigned value and so counts as not expired.
  const std::optional<std::uint64_t> code = unsigned_of(*status);
  return code.has_value() && (*code == 404 || *code == 410);
}

// An empty object passes, so a caller that needs a key must still look for it. Names are compared
// exactly, case included.
bool keys(const bj::value& value, std::initializer_list<std::string_view> allowed) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return false;
  }
  for (const auto& member : *object) {
    bool found = false;
    for (const std::string_view key : allowed) {
      found = found || member.key() == key;
    }
    if (!found) {
      return false;
    }
  }
  return true;
}

}  // namespace morvel_duvo::web
