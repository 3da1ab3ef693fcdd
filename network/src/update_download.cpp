// The confirmed download of updates.h and its receipts file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "base/src/clock.h"
#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "network/src/update_client.h"
#include "network/src/update_fields.h"
#include "network/src/updates.h"

namespace morvel_network::updates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Error;

// Serves twice: as the receive buffer asked of libcurl and as the block in which verified() reads
// a file back.
constexpr std::size_t kBlock = 65'536;
constexpr std::chrono::milliseconds kConnectTimeout{8'000};
// Connecting counts towards this bound too: a connection that took 8 s leaves at most 112 s for
// the answer.
constexpr std::chrono::milliseconds kTotalTimeout{120'000};
// The receipts of one app's downloads are a few hundred bytes each.
constexpr std::size_t kMaxReceiptsBytes = 1'048'576;

using update_fields::member;
using update_fields::non_negative;
using update_fields::text_of;

// The case of the hex digits does not matter, so a digest published in capitals still matches.
bool digest_matches(const morvel_base::sha256::Digest& digest, std::string_view expected) {
  return morvel_base::text::ascii_iequal(morvel_base::sha256::to_hex(digest), expected);
}

// --- One download per root at a time ---

// The lock of one download root, shared by every download into it in this process: two
// downloads at once (a double click) would each rewrite the receipts file from what they read
// before the other wrote, and a receipt would be lost.
std::shared_ptr<std::mutex> root_lock(const fs::path& root) {
  static std::mutex locks_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;  // Guarded by locks_mutex.
  std::error_code error;
  // One directory must give one key however it is spelled, so "updates" and "updates/../updates"
  // meet at the same mutex. The weak form also takes a root that does not exist yet.
  fs::path key = fs::weakly_canonical(fs::absolute(root, error), error);
  if (error) {
    key = root.lexically_normal();
  }
  const std::lock_guard lock(locks_mutex);
  // The map holds weak pointers, so a mutex lives only as long as some download holds it; an
  // expired slot gets a new one. Lookup and replacement happen under locks_mutex, or two threads
  // could each make a mutex for the same root.
  std::weak_ptr<std::mutex>& slot = locks[key.string()];
  std::shared_ptr<std::mutex> held = slot.lock();
  if (held == nullptr) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// --- The transfer ---

struct Transfer {
  // Set after the client is made, as the client itself needs this struct's address first;
  // on_block() reads the answer's status and length through it.
  CURL* handle = nullptr;
  std::uint64_t size = 0;  // The release's.
  fs::path temporary;
  // Created once the answer's status and length are in. Held locked until the file is renamed
  // or removed: a temporary file nobody holds is a killed download's, which the next download
  // removes.
  std::optional<morvel_base::files::HeldTemporary> file;
  std::uint64_t total = 0;
  morvel_base::sha256::Hasher hasher;
  // libcurl reports an abort by the callback only as a write error, so the real reason is kept
  // here and transfer_release() looks at it before the CURLcode.
  std::optional<std::string> failure;  // The sentence that stopped the transfer.
};

// Asked at the first block, before a file exists, and again after the transfer, since an answer
// without a body may never reach on_block().
std::optional<std::string> answer_refusal(CURL* handle, std::uint64_t size) {
  if (!update_client::is_success(curl_handle::status_of(handle))) {
    return "Downloadserver tijdelijk niet beschikbaar";
  }
  curl_off_t length = -1;  // -1: no length announced.
  // For a release of 1000 bytes an announced length of 999 is refused at once. An answer that
  // announces none passes here; its bytes are counted as they come.
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0 && static_cast<std::uint64_t>(length) != size) {
    return "De ontvangen bestandsgrootte wijkt af; update niet bewaard";
  }
  return std::nullopt;
}

// Creates the temporary file once the answer's head was accepted; it must not exist yet.
bool open_temporary(Transfer& transfer) {
  Result<morvel_base::files::HeldTemporary> file = morvel_base::files::HeldTemporary::create(
      transfer.temporary, morvel_base::files::Privacy::Shared);
  if (!file.has_value()) {
    transfer.failure = "Tijdelijk updatebestand kon niet worden gemaakt";
    return false;
  }
  transfer.file.emplace(std::move(file).value());
  return true;
}

// The first block judges the answer and creates the file; each block is then counted, hashed and
// written, in that order. Returning CURL_WRITEFUNC_ERROR makes curl_easy_perform() stop. It is
// noexcept because libcurl's C code is the caller and no exception may unwind through it.
std::size_t on_block(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.file.has_value()) {
    if (std::optional<std::string> refused = answer_refusal(transfer.handle, transfer.size)) {
      transfer.failure = std::move(refused);
      return CURL_WRITEFUNC_ERROR;
    }
    if (!open_temporary(transfer)) {
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const std::uint64_t total = transfer.total + length;
  // An unsigned sum that wraps would look like a small total; it becomes the largest value
  // instead.
  transfer.total = total < transfer.total ? UINT64_MAX : total;
  // Tested before the write, so the file never outgrows the release: with a size of 100 and 60
  // bytes stored, a block of 50 makes 110 and is not written.
  if (transfer.total > kMaxDownloadBytes || transfer.total > transfer.size) {
    transfer.failure = "Download groter dan verwacht; update niet bewaard";
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.hasher.update(std::string_view(data, length));
  if (!transfer.file->write(std::string_view(data, length)).has_value()) {
    transfer.failure = "Updatebestand kon niet worden opgeslagen";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// The transfer into `temporary` and the move to `target`; the caller removes `temporary`
// when this fails.
Result<void> transfer_release(const bj::value& release, std::uint64_t size,
                              const fs::path& temporary, const fs::path& target) {
  // Declared before the client, so it is destroyed after it: the handle keeps a pointer to this
  // struct.
  Transfer transfer;
  transfer.size = size;
  transfer.temporary = temporary;
  const std::string url(text_of(member(release, "url")));
  const update_client::Settings settings{"Accept: application/octet-stream", kConnectTimeout,
                                         kTotalTimeout, false};
  Result<update_client::Client> client =
      update_client::make(url, settings, &on_block, static_cast<void*>(&transfer));
  if (!client.has_value() ||
      !curl_handle::set(client->handle.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kBlock))) {
    return Error("Updateverbinding kon niet starten");
  }
  transfer.handle = client->handle.get();
  const CURLcode code = curl_easy_perform(transfer.handle);
  // The order of the checks picks the sentence the user sees. A failure noted by the callback is
  // the most exact one, then no answer at all, then a refused answer, and only then a broken-off
  // transfer.
  if (transfer.failure.has_value()) {
    return Error(*transfer.failure);
  }
  // No HTTP status arrived, as when the connection could not be made, so there is no answer to
  // judge.
  if (curl_handle::status_of(transfer.handle) == 0) {
    return Error("Update downloaden mislukt. Probeer het later opnieuw.");
  }
  if (std::optional<std::string> refused = answer_refusal(transfer.handle, size)) {
    return Error(*refused);
  }
  if (!transfer.file.has_value() && !open_temporary(transfer)) {  // An empty body.
    return Error(*transfer.failure);
  }
  // Comes after the refusal checks, so an error page that was cut short is reported as the server
  // being unavailable and not as an interrupted download.
  if (code != CURLE_OK) {
    return Error("Download onderbroken");
  }
  // A write error may show only here, so both must succeed while the file still has its temporary
  // name.
  if (!transfer.file->flush().has_value() || !transfer.file->close().has_value()) {
    return Error("Updatebestand kon niet volledig worden opgeslagen");
  }
  // on_block() has already stopped a body that is too long, so the count catches one that is too
  // short; the digest is only computed when the sizes agree.
  if (transfer.total != size ||
      !digest_matches(transfer.hasher.finish(), text_of(member(release, "sha256")))) {
    return Error("Bestandscontrole mislukt; update niet bewaard");
  }
  // Never over a file that appeared meanwhile: only a verified file may stand there.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return Error("Updatebestand kon niet definitief worden opgeslagen");
  }
  // Reached only after the rename succeeded. On every earlier return the holder is not told to
  // keep the file, and the caller removes the temporary path.
  transfer.file->kept();
  return {};
}

// at() throws on a missing key, so `release` must be an object with "size" and "version".
// `already` tells a file found in place from one just fetched.
bj::value download_result(const bj::value& release, const fs::path& target, bool already) {
  const bj::value returned = returned_release(release, target);
  return bj::object{{"path", returned.at("path")},
                    {"size", release.at("size")},
                    {"version", release.at("version")},
                    {"release", returned},
                    {"alreadyDownloaded", already}};
}

// The caller holds the root's lock. The release is asked for again, and its link, size and digest
// are the ones used; the confirmed release serves only for the comparison.
Result<bj::value> download_locked(std::string_view app, std::string_view platform,
                                  std::string_view current, const bj::value& confirmed_release,
                                  const fs::path& root) {
  const bj::value state = TRY(check(app, platform, current, true));
  if (text_of(member(state, "status")) != "available") {
    return Error("Er is geen nieuwere update beschikbaar");
  }
  const bj::value* offered = member(state, "release");
  const bj::value release = offered != nullptr ? *offered : bj::value(nullptr);
  const std::optional<std::uint64_t> size = non_negative(member(release, "size"));
  if (!size.has_value()) {
    return Error("De downloadgrootte ontbreekt");
  }
  // The consent covers one exact release, so the whole values are compared: a new digest under the
  // same version also needs a new confirmation.
  if (!morvel_base::json::equal(confirmed_release, release)) {
    return Error(
        "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele "
        "download.");
  }
  const bj::value* url = member(release, "url");
  if (url == nullptr || !url->is_string() || !safe_download(url->as_string())) {
    return Error("De downloadlink is ongeldig");
  }
  const std::string name =
      TRY(expected_filename(app, text_of(member(release, "version")), platform));
  // For Android this is a new folder on each call, so its target cannot be there already; the
  // short cut for a verified file serves the other platforms.
  const fs::path folder = download_folder(root, platform);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) {
    return Error("Downloadmap kon niet worden aangemaakt");
  }
  const fs::path target = folder / name;
  // The receipts are left alone here, so a matching file that was put there by hand does not
  // become one that prune_old_desktop() may delete.
  if (verified(target, release)) {
    return download_result(release, target, true);
  }
  // The link itself is looked at, so even a dangling link counts as a file in the way. A status
  // that cannot be read is not "not_found" either and is refused too.
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    return Error(
        "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of verplaats "
        "het zelf; het is niet overschreven.");
  }
  morvel_base::files::remove_stale_temporaries(root, kPartPrefix, kPartSuffix);
  // Lies directly in the root, also for Android, whose folder is made right below it: the final
  // rename needs both on one file system, and the sweep above looks for leftovers in the root.
  const fs::path temporary =
      root / (std::string(kPartPrefix) + morvel_base::uuid::new_v4() + std::string(kPartSuffix));
  const Result<void> transferred = transfer_release(release, *size, temporary, target);
  if (!transferred.has_value()) {
    // The transfer may have failed before it created the file; removing a missing path is
    // harmless, and the transfer's own error is what goes back.
    fs::remove(temporary, error);
    return Error(transferred.error());
  }
  if (platform != "android") {
    // The receipt comes before the pruning, which reads the receipts file and writes it anew.
    // Android downloads get no receipt: prune_android_cache() knows them by folder name and
    // content.
    TRY(record_owned_download(root, app, target, release));
    prune_old_desktop(app, root);
  } else {
    prune_android_cache(root, folder);
  }
  return download_result(release, target, false);
}

// The modification time of `path` itself (a link not followed), or none.
std::optional<std::chrono::system_clock::time_point> modified(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const auto since_epoch =
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Whether `folder` holds exactly one entry, a regular file "update.apk" (no link).
bool holds_only_the_apk(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return false;
  }
  std::size_t count = 0;
  bool apk = false;
  for (const fs::directory_entry& entry : entries) {
    ++count;
    // Each entry overwrites the flag, which is sound because it only counts when there was a
    // single entry: "update.apk" beside "notes.txt" gives a count of 2 and fails in either order.
    apk = entry.path().filename() == kAndroidFile &&
          entry.symlink_status(error).type() == fs::file_type::regular && !error;
  }
  return count == 1 && apk;
}

// Recognises the names download_folder() makes, the prefix followed by a 36-character UUID, so a
// folder that merely starts with the prefix is never a candidate for pruning.
bool android_folder_name(const std::string& name) {
  if (!morvel_base::text::is_utf8(name) || !name.starts_with(kAndroidFolderPrefix)) {
    return false;
  }
  const std::string_view id = std::string_view(name).substr(kAndroidFolderPrefix.size());
  return id.size() == 36 && morvel_base::uuid::is_uuid(id);
}

}  // namespace

Result<bj::value> download(std::string_view app, std::string_view platform,
                           std::string_view current, const bj::value& confirmed_release,
                           const fs::path& root, bool confirmed) {
  if (!confirmed) {
    return Error("Bevestig eerst de update-download");
  }
  // Declared before the guard, so the mutex outlives its unlocking. The second of two equal
  // desktop downloads waits here, then finds the first one's file verified and returns it as
  // already downloaded.
  const std::shared_ptr<std::mutex> lock = root_lock(root);
  const std::lock_guard one_at_a_time(*lock);
  return download_locked(app, platform, current, confirmed_release, root);
}

// Compares both byte count and SHA-256 with `object`, which may be a release or a receipt entry,
// as both carry these fields. Anything that cannot be opened or read counts as not verified, so it
// is neither offered as a download nor pruned.
bool verified(const fs::path& path, const bj::value& object) {
  // Without waiting for a writer: a named pipe (or a device) under the name is no download,
  // and opening it for reading would hang this and every later download into the folder.
  const Result<morvel_base::files::OpenedFile> opened =
      morvel_base::files::open_regular(path, morvel_base::files::Links::Follow);
  if (!opened.has_value()) {
    return false;
  }
  const morvel_base::files::Descriptor& file = opened->file;
  morvel_base::sha256::Hasher hasher;
  std::uint64_t count = 0;
  std::array<char, kBlock> block{};
  while (true) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    // A signal interrupted the read before any byte came; nothing was lost, so the same read is
    // tried again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    count += static_cast<std::uint64_t>(got);
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  // A missing size counts as 0, which no file with content can match.
  const std::uint64_t size = non_negative(member(object, "size")).value_or(0);
  return count == size && digest_matches(hasher.finish(), text_of(member(object, "sha256")));
}

// Only builds the path and creates nothing. Each Android call yields another name, so a download
// must call it once and keep the result.
fs::path download_folder(const fs::path& root, std::string_view platform) {
  if (platform == "android") {
    return root / (std::string(kAndroidFolderPrefix) + morvel_base::uuid::new_v4());
  }
  return root;
}

// The name is later joined to the root for deleting, so it may hold no separator that leads
// elsewhere. For the app "agenda", "MORVEL_agenda_2.zip" passes, while "MORVEL_agenda_/../x.zip"
// and "MORVEL_agenda_2.txt" do not.
bool managed_name(std::string_view app, std::string_view name) {
  const std::string prefix = "MORVEL_" + std::string(app) + "_";
  return name.starts_with(prefix) && name.find_first_of("/\\") == std::string_view::npos &&
         (name.ends_with(".exe") || name.ends_with(".zip"));
}

// A file that is missing, too large, malformed or of another schema reads as no receipts, and an
// unfit entry is skipped without dropping the others. No receipt means no pruning, so damage here
// leaves downloads in place.
std::vector<bj::object> receipt_entries(const fs::path& root, std::string_view app) {
  const Result<std::string> text =
      morvel_base::files::read_file(root / kReceiptsFile, kMaxReceiptsBytes);
  if (!text.has_value()) {
    return {};
  }
  const Result<bj::value> parsed = morvel_base::json::parse(*text, kMaxReceiptsBytes);
  if (!parsed.has_value()) {
    return {};
  }
  const bj::value* schema = member(*parsed, "schema");
  const bj::value* files = member(*parsed, "files");
  // Only the integer 1 is accepted, not 1.0. A missing or negative schema fails as well, since an
  // empty optional never equals 1.
  if (schema == nullptr || schema->is_double() || non_negative(schema) != 1u || files == nullptr ||
      !files->is_array()) {
    return {};
  }
  std::vector<bj::object> entries;
  for (const bj::value& entry : files->as_array()) {
    const bj::value* name = member(entry, "name");
    const std::optional<std::uint64_t> size = non_negative(member(entry, "size"));
    const bool hex = update_fields::is_hex_digest(text_of(member(entry, "sha256")));
    if (name != nullptr && name->is_string() && managed_name(app, name->as_string()) &&
        size.has_value() && *size >= 1 && *size <= kMaxDownloadBytes && hex) {
      // A named member was found in it, so the entry is an object and as_object() cannot throw.
      entries.push_back(entry.as_object());
    }
  }
  return entries;
}

// Replaces the whole file, so `entries` must hold every receipt that is to stay. The write is
// atomic: a reader finds the old list or the new one, not half of one.
Result<void> save_receipt(const fs::path& root, const std::vector<bj::object>& entries) {
  std::string text;
  // Building and serialising the JSON can throw; callers get a failed Result instead.
  try {
    bj::array files;
    for (const bj::object& entry : entries) {
      files.push_back(entry);
    }
    text =
        morvel_base::json::canonical_text(bj::object{{"files", std::move(files)}, {"schema", 1}});
  } catch (const std::exception&) {
    return Error("Downloadbewijs kon niet worden gemaakt");
  }
  if (!morvel_base::files::write_atomically(root / kReceiptsFile, text,
                                            morvel_base::files::Privacy::Shared)
           .has_value()) {
    return Error("Downloadbewijs kon niet worden opgeslagen");
  }
  return {};
}

Result<void> record_owned_download(const fs::path& root, std::string_view app, const fs::path& path,
                                   const bj::value& release) {
  const std::string name = path.filename().string();
  if (name.empty() || !morvel_base::text::is_utf8(name)) {
    return Error("Updatebestandsnaam ongeldig");
  }
  // receipt_entries() applies the same test, so a receipt under any other name would be dropped at
  // the next read.
  if (!managed_name(app, name)) {
    return Error("Updatebestand buiten de beheerde downloadmap");
  }
  std::vector<bj::object> entries = receipt_entries(root, app);
  // One receipt per name: a file downloaded again replaces its old entry, whose digest may differ.
  std::erase_if(entries, [&name](const bj::object& entry) {
    return text_of(entry.if_contains("name")) == name;
  });
  const auto copied = [&release](std::string_view key) {
    const bj::value* value = member(release, key);
    return value != nullptr ? *value : bj::value(nullptr);
  };
  entries.push_back(bj::object{{"name", name},
                               {"size", copied("size")},
                               {"sha256", copied("sha256")},
                               {"version", copied("version")}});
  return save_receipt(root, entries);
}

// Deletes a file only when it has a receipt, is older than kKeepDownloads and still matches that
// receipt. Receipts of files that are missing or were changed since stay in the list.
void prune_old_desktop(std::string_view app, const fs::path& root) {
  const auto cutoff = morvel_base::clock::wall_now() - kKeepDownloads;
  std::vector<bj::object> remaining;
  for (bj::object& entry : receipt_entries(root, app)) {
    const fs::path file = root / std::string(text_of(entry.if_contains("name")));
    const std::optional<std::chrono::system_clock::time_point> time = modified(file);
    // The date is tested first because verified() reads and hashes the whole file. A file the user
    // replaced under the same name no longer matches and is left alone.
    if (time.has_value() && *time < cutoff && verified(file, entry)) {
      std::error_code ignored;
      fs::remove(file, ignored);
      continue;
    }
    remaining.push_back(std::move(entry));
  }
  (void)save_receipt(root, remaining);
}

// Keeps the current folder and the two newest others. With four others aged 1, 2, 3 and 4 days,
// those of 3 and 4 days go.
void prune_android_cache(const fs::path& root, const fs::path& current_folder) {
  std::error_code error;
  fs::directory_iterator listing(root, error);
  if (error) {
    return;
  }
  struct Candidate {
    fs::path folder;
    std::chrono::system_clock::time_point time;
  };
  std::vector<Candidate> candidates;
  for (const fs::directory_entry& entry : listing) {
    const std::string name = entry.path().filename().string();
    if (!android_folder_name(name) ||
        entry.symlink_status(error).type() != fs::file_type::directory || error ||
        !holds_only_the_apk(entry.path())) {
      continue;
    }
    // A folder whose time cannot be read counts as the oldest, so it is among the first to go.
    candidates.push_back(
        Candidate{entry.path(),
                  modified(entry.path()).value_or(std::chrono::system_clock::time_point::min())});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  const fs::path current = current_folder.lexically_normal();
  std::size_t kept = 0;
  for (const Candidate& candidate : candidates) {
    // The current folder is passed over before the count, so it does not use up one of the two
    // places.
    if (candidate.folder.lexically_normal() == current) {
      continue;
    }
    if (kept < 2) {
      ++kept;
      continue;
    }
    std::error_code ignored;
    // Removes only the known file and then the folder, never recursively: if something else was
    // put in after the check, the folder is not empty and stays.
    if (fs::remove(candidate.folder / kAndroidFile, ignored) && !ignored) {
      fs::remove(candidate.folder, ignored);
    }
  }
}

}  // namespace morvel_network::updates
