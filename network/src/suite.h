// The fixed band identity of one installation: which of the band's five members uses this
// device, under which installation and which online device. Keeps "suite-profile.json" (and
// the profile before the last member-name change, "suite-profile.previous") in the data
// folder handed to each call, and serialises name changes through ".suite-edit.lock". Holds
// no state in memory and never touches the network: online facts are handed in.
//
//   const std::optional<Profile> stored = TRY(suite::load(data_dir));
//   if (!stored) { TRY(suite::save(data_dir, first)); }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_network::suite {

using morvel_base::Result;

inline constexpr std::string_view kProfileFileName = "suite-profile.json";
inline constexpr std::string_view kPreviousFileName = "suite-profile.previous";
inline constexpr std::string_view kLockFileName = ".suite-edit.lock";
// The largest profile file that is parsed at all.
inline constexpr std::size_t kMaxProfileBytes = 4096;
// Revisions stay below 2^53, so every JSON reader keeps them exact.
inline constexpr std::uint64_t kRevisionLimit = 9'007'199'254'740'992ULL;

struct Profile {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;   // 0 for a first profile; one higher per member-name change.
  std::string namespace_;       // "morvel"
  std::string member;           // One of the five roster names, byte for byte.
  std::string installation_id;  // UUID text (any of the four forms), kept as written.
  std::string device_id;        // UUID text of the online library's device record.

  // Done, or "De bandtoegang hoort niet bij een geldige vaste gebruiker" when the revision
  // is not below 2^53, the version is not 1, the namespace is not "morvel", the member is no
  // roster name or either id is not a UUID.
  static Result<void> validate(const Profile& profile);

  bool operator==(const Profile&) const = default;
};

// Whether `name` is one of "Harlo", "Varnel", "Orik-Joss", "Ravik", "Telvi", byte for byte.
bool roster_name(std::string_view name);

// The file text: compact, keys "version", "revision" (left out at 0), "namespace", "member",
// "installation_id", "device_id" in this order, no final line break.
std::string profile_text(const Profile& profile);
// Reads that text strictly: at most kMaxProfileBytes, one object with exactly those keys
// (revision optional), "version" an integer 0..255, "revision" a non-negative integer, white
// space after the object and nothing else. Does not validate. Refuses with "Bandidentiteit
// ongeldig; niets vervangen".
Result<Profile> read_profile(std::string_view text);

// The stored profile of `dir`: "suite-profile.json", or "suite-profile.previous" when the main
// file does not exist; nullopt when neither does. Refuses with "Bestaande bandidentiteit niet
// leesbaar; niets vervangen", "Vorige bandidentiteit niet leesbaar", "Bandidentiteit
// ongeldig; niets vervangen" (over 4096 bytes or not a profile document) or validate()'s
// sentence. Thread-safe.
Result<std::optional<Profile>> load(const std::filesystem::path& dir);

// Stores the first profile of the installation, creating `dir` when needed: a synced private
// temporary file hard-linked as "suite-profile.json", so the file appears whole and only
// where none was. An equal stored profile counts as done and is left untouched (inode and
// mtime); a different one is never replaced ("Dit toestel heeft al een andere vaste
// bandidentiteit. Bestaande gegevens blijven behouden."; "Bandidentiteit is intussen
// gewijzigd; niets vervangen" when another writer came first with another profile). Further
// sentences: validate()'s, load()'s, "Appopslag niet beschikbaar", "Bandidentiteit niet
// opgeslagen", "Bandidentiteit niet duurzaam opgeslagen", "Bandidentiteit niet opgeslagen: "
// + the system's text. Thread- and process-safe; takes no lock.
Result<void> save(const std::filesystem::path& dir, const Profile& profile);

// Replaces the stored profile, which must still equal `current`, by `replacement` (same
// namespace, installation and device, a higher revision: else "Naamwissel hoort niet bij
// dezelfde bestaande bandtoegang"), keeping the old file as "suite-profile.previous". Runs
// under a non-waiting exclusive lock on ".suite-edit.lock" ("Bandidentiteit bezet" when the
// file cannot be opened, "Bandidentiteit wordt al bijgewerkt" at once when another process or
// handle holds it). When only "suite-profile.previous" holds the stored profile (a change
// stopped between its renames), that file is kept and the replacement moved into place.
// Further sentences: validate()'s, load()'s, "De vaste gebruiker is intussen gewijzigd",
// "Naamwissel niet opgeslagen", "Naamwissel niet duurzaam opgeslagen", "Vorige identiteit
// niet bewaard", or the system's text of a failed final rename (the old file is then moved
// back). Thread- and process-safe.
Result<void> replace_member(const std::filesystem::path& dir, const Profile& current,
                            const Profile& replacement);

// The profile a member-name change starts from when none is on disk, rebuilt from the online
// library's `manifest`: revision 0, `member` (the name before the change), `installation_id`
// and the manifest's own "device_id", whose single entry in "devices" must belong to this
// installation and not be revoked ("revoked_at" present and null). Refuses with "Bestaande
// online apparaatcode ontbreekt", "Bestaande apparatenlijst ontbreekt", "Bestaand toestel
// ontbreekt in het eigen manifest", "De bestaande online toegang hoort niet bij deze
// installatie. Niets vervangen." or validate()'s sentence.
Result<Profile> recover_change_base(const boost::json::value& manifest,
                                    std::string_view installation_id, std::string_view member);

// The replacement profile from the online login's answer `received` to a member-name change
// to `member`: its "code" must start with "morvel-cloud-1|" + `origin` + "|" ("De ontvangen
// toegang heeft een andere herkomst"), and the candidate must keep this access (namespace,
// installation, device), name `member`, and, when `token` is given, carry exactly that token
// after the prefix ("De ontvangen naamwissel hoort niet bij de bestaande toesteltoegang.
// Niets vervangen."). The revision is one higher when the member changes. `origin` is the
// service origin the device is linked to (this layer does not know it).
Result<Profile> member_change_delivery(const Profile& current, const boost::json::value& received,
                                       std::string_view member,
                                       const std::optional<std::string>& token,
                                       std::string_view origin);

}  // namespace morvel_network::suite
