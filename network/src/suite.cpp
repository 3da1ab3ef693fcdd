/*
 * Keeps a small identity document on disk and works out its successor when the member name
 * changes. On disk, load reads and checks the document, save creates it where none exists, and
 * replace_member swaps it under a lock. The two writers call load first, and both decide by
 * comparing whole Profile values. recover_change_base and member_change_delivery touch no files:
 * they turn JSON handed to them into a Profile, which a caller can then pass to replace_member as
 * the old and new value. Profile::validate guards the way in and out of these functions, whereas
 * read_profile and profile_text deal with the format alone.
 */
#include "network/src/suite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"

namespace morvel_network::suite {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Error;

constexpr std::string_view kInvalidMember =
    "De bandtoegang hoort niet bij een geldige vaste gebruiker";
constexpr std::string_view kInvalidDocument = "Bandidentiteit ongeldig; niets vervangen";
constexpr std::string_view kChangedMeanwhile =
    "Bandidentiteit is intussen gewijzigd; niets vervangen";
constexpr std::string_view kNotSaved = "Bandidentiteit niet opgeslagen";
constexpr std::string_view kRenameNotSaved = "Naamwissel niet opgeslagen";
constexpr std::string_view kPreviousNotKept = "Vorige identiteit niet bewaard";
constexpr std::string_view kForeignAccess =
    "De bestaande online toegang hoort niet bij deze installatie. Niets vervangen.";
constexpr std::string_view kForeignDelivery =
    "De ontvangen naamwissel hoort niet bij de bestaande toesteltoegang. Niets vervangen.";
constexpr std::string_view kCodeLabel = "morvel-cloud-1";

// The roster is compiled in, so a stored profile whose name is taken out of this list no longer
// passes Profile::validate and load refuses it.
constexpr std::array<std::string_view, 5> kRoster = {"Harlo", "Varnel", "Orik-Joss", "Ravik",
                                                     "Telvi"};

// The sentences a temporary write uses: save's or a name change's.
struct WriteSentences {
  // Covers both a failed creation, including a name already taken, and a failed write.
  std::string_view not_written;
  // Used when the text was written but could not be forced to disk.
  std::string_view not_durable;
};

// Creates the file at `path` exclusively (0600) and locked, writes `text` into it and forces
// it to disk; the answer keeps it locked, and removes it again unless the caller moves it into
// place. A name already taken is never removed: another writer made it.
Result<morvel_base::files::HeldTemporary> write_temporary(std::string_view text,
                                                          const fs::path& path,
                                                          const WriteSentences& sentences) {
  namespace files = morvel_base::files;
  Result<files::HeldTemporary> temporary =
      files::HeldTemporary::create(path, files::Privacy::Private);
  if (!temporary.has_value() || !temporary->write(text).has_value()) {
    return Error(sentences.not_written);
  }
  if (!temporary->flush().has_value()) {
    return Error(sentences.not_durable);
  }
  // The lock travels with the returned object. While the caller holds it, a load running elsewhere
  // does not take the file for a leftover.
  return temporary;
}

// The random UUID keeps simultaneous writers apart. The prefix and suffix must stay equal to those
// load hands to remove_stale_temporaries, or files left by a killed writer would pile up. The file
// sits in the target folder because hard links and renames work only within one file system.
fs::path temporary_path(const fs::path& dir) {
  return dir / (".suite-" + morvel_base::uuid::new_v4() + ".tmp");
}

// Flushes the folder's entries, so a link or rename survives a crash. Best effort: a file
// system that cannot sync folders still holds the new names.
void sync_folder(const fs::path& dir) { (void)morvel_base::files::sync_folder(dir); }

// Boost.JSON can hold an integer as signed or unsigned, so both kinds are tried. A negative
// number, a string or a double such as 1.0 gives nullopt.
std::optional<std::uint64_t> non_negative(const bj::value& value) {
  if (const auto* u = value.if_uint64()) {
    return *u;
  }
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// A missing key and a value of another type both come back as empty text. Callers that must tell
// these apart from a real empty string have to look at the value themselves, as
// member_change_delivery does for "code".
std::string text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value != nullptr && value->is_string()) {
    return std::string(value->get_string());
  }
  return {};
}

}  // namespace

bool roster_name(std::string_view name) {
  for (const std::string_view entry : kRoster) {
    if (entry == name) {
      return true;
    }
  }
  return false;
}

Result<void> Profile::validate(const Profile& profile) {
  // Version is checked here and not while parsing: a document with version 2 gets through
  // read_profile and is refused only at this point, with the member sentence instead of the
  // document one.
  if (profile.revision >= kRevisionLimit || profile.version != 1 ||
      profile.namespace_ != "morvel" || !roster_name(profile.member) ||
      !morvel_base::uuid::is_uuid(profile.installation_id) ||
      !morvel_base::uuid::is_uuid(profile.device_id)) {
    return Error(kInvalidMember);
  }
  return {};
}

std::string profile_text(const Profile& profile) {
  // to_string widens the 8-bit version to an int, so it is written as digits; appending the field
  // itself would add a single character.
  std::string out = "{\"version\":" + std::to_string(profile.version);
  // Leaving out 0 loses nothing, since read_profile keeps the default 0 when the key is absent.
  // Revision 0 gives {"version":1,"namespace":... and revision 3 gives
  // {"version":1,"revision":3,"namespace":...
  if (profile.revision != 0) {
    out += ",\"revision\":" + std::to_string(profile.revision);
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"namespace", &profile.namespace_},
      {"member", &profile.member},
      {"installation_id", &profile.installation_id},
      {"device_id", &profile.device_id}};
  // The keys are fixed literals and go in raw; the values pass through append_string, because
  // read_profile accepts arbitrary strings and a quote inside one would break the document.
  for (const auto& [key, value] : texts) {
    out += ",\"";
    out += key;
    out += "\":";
    morvel_base::json::append_string(out, *value);
  }
  out += '}';
  return out;
}

Result<Profile> read_profile(std::string_view text) {
  // The strict reader refuses repeated keys and anything but white space after the object.
  const auto parsed = morvel_base::json::parse(text, kMaxProfileBytes);
  if (!parsed || !parsed->is_object()) {
    return Error(kInvalidDocument);
  }
  const bj::object& object = parsed->get_object();
  // Unknown keys are refused, not skipped, so a new field has to be added to this list as well as
  // to profile_text and the tables below.
  for (const auto& member : object) {
    const std::string_view key = member.key();
    if (key != "version" && key != "revision" && key != "namespace" && key != "member" &&
        key != "installation_id" && key != "device_id") {
      return Error(kInvalidDocument);
    }
  }
  Profile profile;
  const bj::value* version = object.if_contains("version");
  const std::optional<std::uint64_t> version_number =
      version != nullptr ? non_negative(*version) : std::nullopt;
  // The range is checked before the cast to 8 bits. Without it 257 would wrap to 1 and pass as a
  // valid version.
  if (!version_number || *version_number > 255) {
    return Error(kInvalidDocument);
  }
  profile.version = static_cast<std::uint8_t>(*version_number);
  // Only the sign and type are checked here; the upper limit is left to Profile::validate.
  if (const bj::value* revision = object.if_contains("revision")) {
    const std::optional<std::uint64_t> number = non_negative(*revision);
    if (!number) {
      return Error(kInvalidDocument);
    }
    profile.revision = *number;
  }
  const std::pair<std::string_view, std::string*> texts[] = {
      {"namespace", &profile.namespace_},
      {"member", &profile.member},
      {"installation_id", &profile.installation_id},
      {"device_id", &profile.device_id}};
  // Each key is paired with the field it fills, so a missing or non-string value ends the read
  // before the half-filled profile can leave the function.
  for (const auto& [key, field] : texts) {
    const bj::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
      return Error(kInvalidDocument);
    }
    *field = std::string(value->get_string());
  }
  return profile;
}

Result<std::optional<Profile>> load(const fs::path& dir) {
  namespace files = morvel_base::files;
  // What saves killed before their link or rename left behind; a live save's file is locked.
  files::remove_stale_temporaries(dir, ".suite-", ".tmp");
  // One byte over the limit is read, so an oversized file is told apart from an unreadable one.
  auto main = files::read_file_if_exists(dir / kProfileFileName, kMaxProfileBytes);
  // An oversized file counts as a bad document, while other read failures get the sentence about
  // an unreadable file.
  if (!main) {
    return Error(main.error() == files::kTooLarge
                     ? kInvalidDocument
                     : std::string_view("Bestaande bandidentiteit niet leesbaar; niets vervangen"));
  }
  std::optional<std::string> bytes = std::move(*main);
  // The previous file is consulted only when the main one does not exist. A main file that is
  // unreadable or malformed stays an error, so an older identity never silently takes its place.
  if (!bytes) {
    auto previous = files::read_file_if_exists(dir / kPreviousFileName, kMaxProfileBytes);
    if (!previous) {
      return Error(previous.error() == files::kTooLarge
                       ? kInvalidDocument
                       : std::string_view("Vorige bandidentiteit niet leesbaar"));
    }
    if (!*previous) {
      return std::optional<Profile>();
    }
    bytes = std::move(*previous);
  }
  const Profile profile = TRY(read_profile(*bytes));
  TRY(Profile::validate(profile));
  return std::optional<Profile>(profile);
}

// Works without a lock: the early load settles the usual cases, and the hard link decides between
// writers that both found nothing.
Result<void> save(const fs::path& dir, const Profile& profile) {
  TRY(Profile::validate(profile));
  // Runs before the temporary file is made. Because load also falls back to the previous file, an
  // identity left there by an interrupted name change blocks a different first profile too.
  const std::optional<Profile> stored = TRY(load(dir));
  if (stored) {
    if (*stored == profile) {
      return {};
    }
    return Error(
        "Dit toestel heeft al een andere vaste bandidentiteit. Bestaande gegevens blijven "
        "behouden.");
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Error("Appopslag niet beschikbaar");
  }
  // Once linked, the data has two names. When this object goes out of scope it removes only the
  // temporary one, and the profile stays under its final name.
  const morvel_base::files::HeldTemporary temporary =
      TRY(write_temporary(profile_text(profile), temporary_path(dir),
                          {kNotSaved, "Bandidentiteit niet duurzaam opgeslagen"}));
  // A hard link is made only where no file of that name exists: created if and only if absent.
  if (::link(temporary.path().c_str(), (dir / kProfileFileName).c_str()) != 0) {
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    if (error != EEXIST) {
      return Error(std::string(kNotSaved) + ": " + morvel_base::files::os_error_text(error));
    }
    // Another writer created the file after the first load. If it stored the same profile, both
    // callers succeed; otherwise the later one learns of the change. Our own temporary file is
    // still locked here, so the cleanup inside load leaves it alone.
    const std::optional<Profile> first = TRY(load(dir));
    if (first && *first == profile) {
      return {};
    }
    return Error(kChangedMeanwhile);
  }
  sync_folder(dir);
  return {};
}

Result<void> replace_member(const fs::path& dir, const Profile& current,
                            const Profile& replacement) {
  TRY(Profile::validate(current));
  TRY(Profile::validate(replacement));
  // The revision has to rise but may skip: from 3 to 5 is accepted, from 3 to 3 is not. The member
  // may even stay the same.
  if (current.namespace_ != replacement.namespace_ ||
      current.installation_id != replacement.installation_id ||
      current.device_id != replacement.device_id || current.revision >= replacement.revision) {
    return Error("Naamwissel hoort niet bij dezelfde bestaande bandtoegang");
  }
  // Never truncated, never removed: its only job is the lock, freed when the descriptor goes.
  const morvel_base::files::Descriptor lock =
      morvel_base::files::open_file(dir / kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (!lock.valid()) {
    return Error("Bandidentiteit bezet");
  }
  // flock belongs to the open file, so two threads that each open it exclude one another just as
  // two processes do. LOCK_NB makes the loser fail at once instead of waiting.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return Error("Bandidentiteit wordt al bijgewerkt");
  }
  // Read only after the lock is held. Otherwise another replace_member could finish between this
  // comparison and the renames, and its change would be overwritten.
  const std::optional<Profile> stored = TRY(load(dir));
  if (!stored || *stored != current) {
    return Error("De vaste gebruiker is intussen gewijzigd");
  }
  // A change stopped between its two renames leaves the stored profile only in the previous
  // file: it stays, and the replacement goes straight into place.
  using Step = morvel_base::files::KeepingPreviousFailure::Step;
  const std::optional<morvel_base::files::KeepingPreviousFailure> failure =
      morvel_base::files::replace_keeping_previous(dir / kProfileFileName, dir / kPreviousFileName,
                                                   temporary_path(dir), profile_text(replacement),
                                                   morvel_base::files::Privacy::Private);
  if (!failure.has_value()) {
    return {};
  }
  // The first three steps get a fixed sentence; a failed final rename falls out of the switch and
  // reports the reason it brought along.
  switch (failure->step) {
    case Step::Write:
      return Error(kRenameNotSaved);
    case Step::Flush:
      return Error("Naamwissel niet duurzaam opgeslagen");
    case Step::Previous:
      return Error(kPreviousNotKept);
    case Step::Replace:
      break;
  }
  return Error(failure->reason);
}

Result<Profile> recover_change_base(const bj::value& manifest, std::string_view installation_id,
                                    std::string_view member) {
  // A manifest that is not an object ends in the same error as one without "device_id". Past that
  // check object cannot be null, which the lines below rely on.
  const bj::object* object = manifest.if_object();
  const bj::value* device_id = object != nullptr ? object->if_contains("device_id") : nullptr;
  if (device_id == nullptr || !device_id->is_string()) {
    return Error("Bestaande online apparaatcode ontbreekt");
  }
  const bj::value* devices = object->if_contains("devices");
  if (devices == nullptr || !devices->is_array()) {
    return Error("Bestaande apparatenlijst ontbreekt");
  }
  const bj::array& list = devices->get_array();
  // The list size stands for "not found". An empty list therefore gives 0 == 0 below and is
  // refused.
  std::size_t found = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const bj::object* entry = list[i].if_object();
    const bj::value* id = entry != nullptr ? entry->if_contains("id") : nullptr;
    if (id != nullptr && id->is_string() && id->get_string() == device_id->get_string()) {
      found = i;
      break;
    }
  }
  if (found == list.size()) {
    return Error("Bestaand toestel ontbreekt in het eigen manifest");
  }
  // get_object cannot fail here, because found is set only for an entry that if_object recognised.
  const bj::object& entry = list[found].get_object();
  const bj::value* protocol = object->if_contains("protocol");
  bool own =
      protocol != nullptr && protocol->is_string() && protocol->get_string() == "morvel-cloud-1";
  // A second entry with the same id makes the answer ambiguous and is refused. With ids A, B, A
  // and device A, found is 0 and the entry at index 2 turns own false.
  for (std::size_t i = found + 1; own && i < list.size(); ++i) {
    const bj::object* later = list[i].if_object();
    const bj::value* id = later != nullptr ? later->if_contains("id") : nullptr;
    own = !(id != nullptr && id->is_string() && id->get_string() == device_id->get_string());
  }
  const bj::value* installation = entry.if_contains("installation_id");
  own = own && installation != nullptr && installation->is_string() &&
        installation->get_string() == installation_id;
  // The key must be there and hold null; a missing "revoked_at" is not read as "not revoked".
  const bj::value* revoked = entry.if_contains("revoked_at");
  own = own && revoked != nullptr && revoked->is_null();
  if (!own) {
    return Error(kForeignAccess);
  }
  // The revision keeps its default 0, so the first name change built on this profile gets 1. The
  // member comes from the caller, not from the manifest, which is why the result is validated.
  Profile profile;
  profile.namespace_ = "morvel";
  profile.member = std::string(member);
  profile.installation_id = std::string(installation_id);
  profile.device_id = std::string(device_id->get_string());
  TRY(Profile::validate(profile));
  return profile;
}

Result<Profile> member_change_delivery(const Profile& current, const bj::value& received,
                                       std::string_view member,
                                       const std::optional<std::string>& token,
                                       std::string_view origin) {
  TRY(Profile::validate(current));
  // Gives the reference below something lasting to bind to. An answer that is no object then
  // behaves like an empty one and fails at the "code" check.
  static const bj::object kEmpty;
  const bj::object& answer = received.is_object() ? received.get_object() : kEmpty;
  // The closing bar makes the origin match as a whole: for origin "ab" a code starting
  // "morvel-cloud-1|abc|" is refused.
  const std::string prefix = std::string(kCodeLabel) + "|" + std::string(origin) + "|";
  const std::string code = text_of(answer, "code");
  const bj::value* code_value = answer.if_contains("code");
  if (code_value == nullptr || !code_value->is_string() || !code.starts_with(prefix)) {
    return Error("De ontvangen toegang heeft een andere herkomst");
  }
  Profile candidate;
  // The sum cannot overflow, as current was validated: at most 9007199254740991 becomes
  // 9007199254740992, which the validation below then refuses. With an unchanged name the revision
  // stays the same, and replace_member would reject such a candidate.
  candidate.revision = member != current.member ? current.revision + 1 : current.revision;
  candidate.namespace_ = text_of(answer, "namespace");
  candidate.member = text_of(answer, "member");
  candidate.installation_id = text_of(answer, "installation_id");
  candidate.device_id = text_of(answer, "device_id");
  TRY(Profile::validate(candidate));
  // The substr call cannot go out of range, because the code was shown to start with the prefix.
  // Without a token the rest of the code is not compared.
  if (candidate.namespace_ != current.namespace_ ||
      candidate.installation_id != current.installation_id ||
      candidate.device_id != current.device_id || candidate.member != member ||
      (token && std::string_view(code).substr(prefix.size()) != *token)) {
    return Error(kForeignDelivery);
  }
  return candidate;
}

}  // namespace morvel_network::suite
