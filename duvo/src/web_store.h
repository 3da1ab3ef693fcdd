// The relay's records of paired browser links in duvo-web.json: one conversation per link
// (keyed by the link's client key) and the queue of conversations still to delete at the
// service; the strict reader with its invariants, the compact writer (owner-only, through
// duvo-web.new), the client key, and two small checks of service answers and request bodies.
// Owns nothing.
//
//   const Store store = TRY(read_store(text));
//   TRY(write(folder / kStoreFile, store));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_duvo::web {

using morvel_base::Result;

inline constexpr std::string_view kStoreFile = "duvo-web.json";
inline constexpr std::size_t kMaxStoreBytes = 262'144;
inline constexpr std::size_t kMaxRecords = 32;
inline constexpr std::size_t kMaxDeleted = 128;
// The label of the client key: it names the product, the assistant, the relay and version 1.
// Never change it: stored records are found again by keys made with it.
inline constexpr std::string_view kClientKeyLabel = "diredadi-duvo-wb1";
static_assert(kClientKeyLabel.size() == 17);

inline constexpr std::string_view kQueueFull = "Duvo-onderhoud wacht op internet";
inline constexpr std::string_view kBusy = "Duvo tijdelijk bezet";

struct Record {
  std::string conversation;
  std::uint64_t created_at = 0;  // Unix seconds.
  std::uint64_t last_used = 0;   // Unix seconds.
  std::optional<std::string> issuer_hash;
  std::uint64_t grant_expires = 0;  // Unix seconds; 0: not known.
};

struct Deleted {
  std::string key;
  std::string conversation;
};

struct Store {
  std::map<std::string, Record> records;  // By client key, ascending.
  std::vector<Deleted> deleted;           // Oldest first.
};

// The store in `text`: "Duvo-webopslag beschadigd; origineel bewaard" when it is no document
// of the format, "Duvo-webopslag ongeldig; origineel bewaard" when it breaks an invariant.
Result<Store> read_store(std::string_view text);
// The compact document, keys in the file's order.
std::string store_text(const Store& store);
// Writes `store` to `path` through the temporary file beside it (extension "new"), 0600:
// "Duvo-webopslag niet beschikbaar" when that file cannot be opened, "Duvo-webopslag niet
// bewaard" when writing, flushing or renaming fails.
Result<void> write(const std::filesystem::path& path, const Store& store);

// SHA-256 hex of the label, NUL, `issuer`, NUL, `grant_id`.
std::string client_key(std::string_view issuer, std::string_view grant_id);
// Whether a service answer says the conversation is gone: "outdated" or "expired" true, or an
// integer "status" of 404 or 410.
bool expired(const boost::json::value& answer);
// Whether `value` is an object that uses only the `allowed` keys.
bool keys(const boost::json::value& value, std::initializer_list<std::string_view> allowed);

}  // namespace morvel_duvo::web
