/*
 * Keeps a fixed set of sound files in one folder and counts a file as present only once its size
 * and SHA-256 match the catalogue. valid() is the gate shared by the constructor, the download
 * thread and play(), each of which hashes the file anew. download() claims the work and hands it
 * to a background thread, which walks the catalogue, writes each missing file under a temporary
 * name and renames it after the check. That thread reports through state_ and bytes_, which
 * status() reads, and it stops once download_generation_ has moved past the value it started with.
 */
#include "output/src/local_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>

#include "base/src/file_parts.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"

namespace morvel_output::local_audio {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Error;
using morvel_base::Result;

namespace {

// Answer of player_status() for a poisoned player lock; download(), play() and stop() pass
// kAudioBusy when they take that same lock.
constexpr std::string_view kPlayerBusy = "Audiobediening bezet";
constexpr std::string_view kStoreBusy = "Sampleopslag bezet";
constexpr std::string_view kAudioBusy = "Audio bezet";
constexpr std::string_view kDownloadBusy = "Download bezet";
// Covers both ways of not getting a thread: the thread lock cannot be had, or the start itself
// fails.
constexpr std::string_view kDownloadNotStarted = "Sampledownload kon niet starten";

// Buffer size for hashing and downloading alike. The largest catalogued file, 4524 bytes, fits in
// one piece, but both loops still run until the end of the data is reported.
constexpr std::size_t kPiece = 65'536;
constexpr std::size_t kMaxCatalogText = 16 * 1024;

// Stand-in recordings of the band's intros: short mono 16-bit WAV files, 8 kHz.
constexpr std::string_view kCatalog =
    "[\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_K7T2QX.wav\",\r\n"
    "    \"label\": \"nachtwacht_intro\",\r\n"
    "    \"bytes\": 1644,\r\n"
    "    \"sha256\": \"721c432496ebbca868ae9c86a87ce15ea8f7bdf2927956a1f8cf8935bc18d0aa\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_M3P8ZD.wav\",\r\n"
    "    \"label\": \"stormvloed_aftelling\",\r\n"
    "    \"bytes\": 1964,\r\n"
    "    \"sha256\": \"9d3362fde0404882870ac997f2acc9976faf33f2f850b4154347c09d069ac8bc\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_R5W1LC.wav\",\r\n"
    "    \"label\": \"rode_draad_klokken\",\r\n"
    "    \"bytes\": 2284,\r\n"
    "    \"sha256\": \"6ee7a745b32c5c633c31e52941430fc3a2b4bc2ef40bdc9c521b7476c45d9c83\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_B9H4NV.wav\",\r\n"
    "    \"label\": \"zilverzee_golven\",\r\n"
    "    \"bytes\": 2604,\r\n"
    "    \"sha256\": \"beac6e8f4ed3b45cd51bce496d3e28e191e82a8c16dca69566a412b3d075b5b8\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_T2F6JA.wav\",\r\n"
    "    \"label\": \"havenlicht_misthoorn\",\r\n"
    "    \"bytes\": 2924,\r\n"
    "    \"sha256\": \"fa3d939f102789e3100f75b9a13a521ff1366e28fb02fed9bdc17929fcbcc627\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_D8Q3YE.wav\",\r\n"
    "    \"label\": \"vuurtoren_synth\",\r\n"
    "    \"bytes\": 3244,\r\n"
    "    \"sha256\": \"80a205c4bb1eca0e29bcc25ff860e751a135364eaefdf7cf51f89529d0ec09fe\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_G4L7SU.wav\",\r\n"
    "    \"label\": \"middernacht_koor\",\r\n"
    "    \"bytes\": 3564,\r\n"
    "    \"sha256\": \"beaea74cc3f59fe14711ccde7ef68287c79bf64c4bb5f574269391f18ea45897\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_P6C9RW.wav\",\r\n"
    "    \"label\": \"onderstroom_drone\",\r\n"
    "    \"bytes\": 3884,\r\n"
    "    \"sha256\": \"8f3a53ae65a32960a0baeb8a558966b801fcbefb19a013353894abbd13016c04\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_X1N5KM.wav\",\r\n"
    "    \"label\": \"laatste_trein_perron\",\r\n"
    "    \"bytes\": 4204,\r\n"
    "    \"sha256\": \"b416a0224f7eb9ff53099c29b7d4f09be9dfa3ca8c474474ea694a35681bd070\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"file\": \"MVL_Z3V8BT.wav\",\r\n"
    "    \"label\": \"dageraad_vogels\",\r\n"
    "    \"bytes\": 4524,\r\n"
    "    \"sha256\": \"ccbe3635fae063e69d56c6c7e553a17c6adf7222442a32b0a7de260ae482ce29\"\r\n"
    "  }\r\n"
    "]";

// Accepts exactly 4 + 6 + 4 = 14 characters. With only ASCII letters and digits in the middle, a
// name can hold no slash or "..", so joining it to the samples folder always gives a path directly
// inside that folder.
bool is_file_name(std::string_view file) {
  constexpr std::string_view kPrefix = "MVL_";
  constexpr std::string_view kSuffix = ".wav";
  if (file.size() != kPrefix.size() + 6 + kSuffix.size() || !file.starts_with(kPrefix) ||
      !file.ends_with(kSuffix)) {
    return false;
  }
  for (const char c : file.substr(kPrefix.size(), 6)) {
    const bool letter_or_digit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) {
      return false;
    }
  }
  return true;
}

std::optional<Clip> read_clip(const bj::value& row) {
  const bj::object* object = row.if_object();
  // Four members in total plus the four lookups below means no other key can be present.
  if (object == nullptr || object->size() != 4) {
    return std::nullopt;
  }
  const bj::value* file = object->if_contains("file");
  const bj::value* label = object->if_contains("label");
  const bj::value* bytes = object->if_contains("bytes");
  const bj::value* sha256 = object->if_contains("sha256");
  // Boost.JSON parses a number such as 1644 as int64 and uses uint64 only for values beyond that
  // range, so both kinds are accepted and negatives are refused.
  if (file == nullptr || !file->is_string() || label == nullptr || !label->is_string() ||
      bytes == nullptr || !(bytes->is_uint64() || (bytes->is_int64() && bytes->get_int64() >= 0)) ||
      sha256 == nullptr || !sha256->is_string()) {
    return std::nullopt;
  }
  Clip clip;
  clip.file = std::string(file->get_string());
  clip.label = std::string(label->get_string());
  clip.bytes = bytes->to_number<std::uint64_t>();
  clip.sha256 = std::string(sha256->get_string());
  if (!is_file_name(clip.file)) {
    return std::nullopt;
  }
  return clip;
}

// The catalogue is part of the program: a row that does not read is a fault of the build,
// and is left out rather than trusted.
std::vector<Clip> parse_catalog() {
  std::vector<Clip> clips;
  // Text that does not parse, or is no array, gives an empty catalogue: find_clip() then finds
  // nothing and a download has no files to fetch.
  const Result<bj::value> parsed = morvel_base::json::parse(kCatalog, kMaxCatalogText);
  if (!parsed.has_value() || !parsed->is_array()) {
    return clips;
  }
  for (const bj::value& row : parsed->get_array()) {
    if (std::optional<Clip> clip = read_clip(row)) {
      clips.push_back(std::move(*clip));
    }
  }
  return clips;
}

bj::value player_absent() {
  return bj::object{{"available", false}, {"busy", false}, {"playing", false}};
}

// A missing key or a value that is not a boolean reads as false, so a player that leaves out
// "busy" does not block play().
bool flag(const bj::object& status, std::string_view key) {
  const bj::value* found = status.if_contains(key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

// Whatever is not a regular file at the final name (a link, a folder) goes before the rename;
// a regular file is replaced by the rename itself, so a damaged copy stays until then.
Result<void> clear_final(const fs::path& target) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(target, error);
  if (error || status.type() == fs::file_type::not_found ||
      status.type() == fs::file_type::regular) {
    return {};
  }
  // Removes a link itself, not what it points to. A folder goes only when it is empty; one with
  // content makes this fail and ends the download with kNotReplaced.
  fs::remove(target, error);
  if (error) {
    return Error(kNotReplaced);
  }
  return {};
}

}  // namespace

std::string_view catalog_text() { return kCatalog; }

const std::vector<Clip>& catalog() {
  static const std::vector<Clip> clips = parse_catalog();  // Read once, never changed.
  return clips;
}

// The pointer refers into the static catalogue, so it stays valid after the call and play() can
// use it without a copy. The comparison is case-sensitive.
const Clip* find_clip(std::string_view file) {
  for (const Clip& clip : catalog()) {
    if (clip.file == file) {
      return &clip;
    }
  }
  return nullptr;
}

bool valid(const fs::path& path, const Clip& clip) {
  // Opened without following a link or waiting (a named pipe under the name), and checked
  // on the open file, so what is hashed is what was checked.
  const Result<morvel_base::files::OpenedFile> opened =
      morvel_base::files::open_regular(path, morvel_base::files::Links::Refuse);
  if (!opened.has_value()) {
    return false;
  }
  const int fd = opened->file.get();
  // A wrong size skips the read loop entirely, so a truncated file is rejected without reading its
  // content.
  bool intact = opened->size == clip.bytes;
  morvel_base::sha256::Hasher hasher;
  std::vector<std::uint8_t> piece(kPiece);
  while (intact) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the file and keeps the result; a negative count is a read error and makes
    // the file count as damaged.
    if (got <= 0) {
      intact = got == 0;
      break;
    }
    hasher.update(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(got)));
  }
  return intact && morvel_base::sha256::to_hex(hasher.finish()) == clip.sha256;
}

// Hashes each catalogued file before returning, so construction takes time in proportion to the
// files on disk.
Runtime::Runtime(fs::path samples_folder)
    : samples_folder_(std::move(samples_folder)),
      state_(std::string(kStoreBusy), State{}),
      player_(std::string(kPlayerBusy), nullptr),
      fetch_(std::string(kDownloadBusy), nullptr),
      play_lock_(std::string(kAudioBusy)),
      download_thread_(std::string(kDownloadBusy)) {
  const auto state = state_.lock();
  for (const Clip& clip : catalog()) {
    if (valid(samples_folder_ / clip.file, clip) && state.has_value()) {
      (*state)->saved.insert(clip.file);
    }
  }
}

// Only moves the counter; the waiting is done by the jthread's own destructor. download_thread_ is
// declared last and so destroyed first, while the folder, state and counters its thread uses still
// exist.
Runtime::~Runtime() { raise_download_generation(); }

void Runtime::set_fetch(std::shared_ptr<Fetch> fetch) {
  (void)fetch_.with([&](std::shared_ptr<Fetch>& slot) { slot = std::move(fetch); });
}

void Runtime::set_player(std::shared_ptr<Player> player) {
  (void)player_.with([&](std::shared_ptr<Player>& slot) { slot = std::move(player); });
}

// The refusals come before busy is set, so they leave the state of the previous download,
// including its error and counts, as it was.
Result<void> Runtime::download() {
  {
    const auto player = TRY(player_.lock(kAudioBusy));
    if (*player == nullptr) {
      return Error(kNoDeviceDownload);
    }
  }
  // The shared pointer is copied out so that the fetcher lock is free during the download; a later
  // set_fetch() then affects the next download, while this one keeps its fetcher alive.
  std::shared_ptr<Fetch> fetch;
  {
    const auto slot = TRY(fetch_.lock(kDownloadBusy));
    if (*slot == nullptr) {
      return Error(kNoFetcher);
    }
    fetch = *slot;
  }
  {
    const auto state = TRY(state_.lock(kDownloadBusy));
    // Testing and setting busy under one lock lets only one of two simultaneous callers through.
    if (state->busy) {
      return Error(kAlreadyDownloading);
    }
    state->busy = true;
    state->done = 0;
    state->error.clear();
  }
  bytes_.store(0);
  // Taken on the caller's thread, before the worker exists, so a raise that comes while the thread
  // is starting still stops it.
  const std::uint64_t generation = download_generation_.load();
  const auto thread = download_thread_.lock();
  // From here on each failure has to give busy back, or every later call would answer
  // kAlreadyDownloading.
  if (!thread.has_value()) {
    (void)state_.with([](State& state) { state.busy = false; });
    return Error(kDownloadNotStarted);
  }
  if ((*thread)->joinable()) {
    (*thread)->join();  // The last download has cleared busy and is ending.
  }
  // The lambda may hold `this` because the destructor waits for the thread, and it owns its share
  // of the fetcher.
  Result<std::jthread> started = morvel_base::threads::try_start_thread(
      "morvel-sample-download", [this, fetch = std::move(fetch), generation] {
        const Result<void> outcome = download_inner(*fetch, generation);
        (void)state_.with([&](State& state) {
          // Clearing busy and storing the error under one lock keeps status() from showing a
          // finished download without its failure.
          state.busy = false;
          if (!outcome.has_value()) {
            state.error = outcome.error();
          }
        });
      });
  if (!started.has_value()) {
    (void)state_.with([](State& state) { state.busy = false; });
    return Error(kDownloadNotStarted);
  }
  **thread = std::move(started).value();
  return {};
}

Result<void> Runtime::download_inner(Fetch& fetch, std::uint64_t generation) {
  std::error_code error;
  fs::create_directories(samples_folder_, error);
  if (error) {
    return Error(kCannotMakeFolder);
  }
  // symlink_status() describes the entry itself rather than its destination, which is what makes a
  // linked folder recognisable.
  const fs::file_status folder = fs::symlink_status(samples_folder_, error);
  if (error) {
    return Error(kNoFolder);
  }
  if (folder.type() == fs::file_type::symlink) {
    return Error(kLinkedFolder);
  }
  // Files are judged by their content on disk, not by the saved set. Intact ones are confirmed
  // without fetching, so done counts them too: with three intact and the fourth failing, it ends
  // at 3, and those three stay saved.
  for (const Clip& clip : catalog()) {
    if (cancelled(generation)) {
      return Error(kStoppedBetween);
    }
    if (!valid(samples_folder_ / clip.file, clip)) {
      TRY(fetch_clip(fetch, clip, generation));
    }
    confirm(clip);
  }
  return {};
}

// Nothing appears under the final name until the whole content has been written, flushed and
// checked; an earlier return leaves an existing file there untouched.
Result<void> Runtime::fetch_clip(Fetch& fetch, const Clip& clip, std::uint64_t generation) {
  // The temporary file lies in the same folder so that the rename stays within one file system.
  // The fresh UUID keeps it apart from leftovers, and the leading dot from catalogued names.
  const fs::path part_path =
      samples_folder_ / ("." + clip.file + "-" + morvel_base::uuid::new_v4() + ".part");
  // Opened before the temporary file is created, so a refusing fetcher leaves nothing to clean up.
  const std::unique_ptr<ByteStream> stream = TRY(fetch.fetch(clip));
  // Created exclusively, never through a link, and removed again unless renamed into place.
  Result<morvel_base::files::HeldTemporary> made =
      morvel_base::files::HeldTemporary::create(part_path, morvel_base::files::Privacy::Shared);
  if (!made.has_value()) {
    return Error(kNoStorage);
  }
  morvel_base::files::HeldTemporary& part = *made;
  morvel_base::sha256::Hasher hasher;
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    // Checked once per piece; a read already in progress is waited for.
    if (cancelled(generation)) {
      return Error(kStoppedInside);
    }
    const Result<std::size_t> got = stream->read(piece);
    if (!got.has_value()) {
      return Error(kBrokenOff);
    }
    if (*got == 0) {
      break;
    }
    // Caps the reported count at the buffer size, so a stream that claims more than it was given
    // room for cannot cause a read past the end of piece.
    const std::span<const std::uint8_t> bytes(piece.data(), std::min(*got, piece.size()));
    total += bytes.size();
    // Tested before writing, so no excess reaches the disk. For a clip of 1644 bytes, pieces of
    // 1000 and 700 add up to 1700, and the second is not written.
    if (total > clip.bytes) {
      return Error(kTooLong);
    }
    if (!part.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
             .has_value()) {
      return Error(kWriteFailed);
    }
    hasher.update(bytes);
    // Runs on across clips: after the first two files, of 1644 and 1964 bytes, it stands at 3608.
    // Bytes of a clip that fails later remain counted.
    bytes_.fetch_add(bytes.size());
  }
  // Comes before the rename, so that a write error surfacing late cannot leave an incomplete file
  // under the final name.
  if (!part.flush().has_value() || !part.close().has_value()) {
    return Error(kNotFlushed);
  }
  // A stream that ends early is caught here, since the loop above only stops one that is too long.
  if (total != clip.bytes || morvel_base::sha256::to_hex(hasher.finish()) != clip.sha256) {
    return Error(kCheckFailed);
  }
  const fs::path target = samples_folder_ / clip.file;
  TRY(clear_final(target));
  // Replaces an existing regular file in one step; other programs see either the old file or the
  // new one.
  if (::rename(part.path().c_str(), target.c_str()) != 0) {
    return Error(kNotKept);
  }
  // Called only after the rename succeeded, because each earlier return relies on the temporary
  // file still being removed.
  part.kept();
  // The rename survives a crash only once the folder reached the disk; best effort.
  static_cast<void>(morvel_base::files::sync_folder(samples_folder_));
  return {};
}

void Runtime::confirm(const Clip& clip) {
  (void)state_.with([&](State& state) {
    // Both change under one lock, so status() never sees the count without the file.
    state.saved.insert(clip.file);
    ++state.done;
  });
}

// The play lock is held to the end, so two calls cannot both find the player idle and then both
// start it.
Result<bj::value> Runtime::play(std::string_view file) {
  const auto held = TRY(play_lock_.lock(kAudioBusy));
  const Clip* clip = find_clip(file);
  if (clip == nullptr) {
    return Error(kUnknownSample);
  }
  // Copied so that the player lock is released before hashing and playback; player_status() can
  // answer meanwhile, and set_player() cannot destroy the player in use.
  std::shared_ptr<Player> player;
  {
    const auto slot = TRY(player_.lock(kAudioBusy));
    player = *slot;
  }
  if (player == nullptr) {
    return Error(kNoDevicePlayer);
  }
  const bj::object status = TRY(player->status());
  if (flag(status, "playing") || flag(status, "busy")) {
    return Error(kStopFirst);
  }
  const fs::path path = samples_folder_ / clip->file;
  // Checked again at each call, since the file may have changed after it was marked saved. On
  // failure the mark is withdrawn, so status() shows the file as no longer saved.
  if (valid(path, *clip)) {
    return player->play(path, clip->label);
  }
  (void)state_.with([&](State& state) { state.saved.erase(clip->file); });
  return Error(kSampleMissing);
}

// Waits for a play() in progress to return, as both take the play lock first; taking the two locks
// in the opposite order here could deadlock.
Result<void> Runtime::stop() {
  const auto held = TRY(play_lock_.lock(kAudioBusy));
  const auto player = TRY(player_.lock(kAudioBusy));
  if (*player == nullptr) {
    return {};
  }
  return (*player)->stop();
}

Result<bj::value> Runtime::player_status() const {
  const auto player = TRY(player_.lock());
  if (*player == nullptr) {
    return player_absent();
  }
  Result<bj::object> status = (*player)->status();
  if (status.has_value()) {
    return bj::value(std::move(*status));
  }
  // A failing player still gives a successful result, with all three flags false and its sentence
  // under "error", so status() can go on to report files and download.
  bj::value failed = player_absent();
  failed.as_object().emplace("error", status.error());
  return failed;
}

Result<bj::value> Runtime::status() const {
  // Asked before the state lock is taken: a slow player then does not hold up the download thread,
  // which needs that lock to confirm files.
  bj::value player = TRY(player_status());
  const auto state = TRY(state_.lock());
  bj::array files;
  for (const Clip& clip : catalog()) {
    // "saved" is the remembered result of the last check; the disk is not read here.
    files.emplace_back(bj::object{{"bytes", clip.bytes},
                                  {"file", clip.file},
                                  {"label", clip.label},
                                  {"saved", state->saved.contains(clip.file)}});
  }
  const bj::object download{{"busy", state->busy},
                            {"bytes", bytes_.load()},
                            {"done", state->done},
                            {"error", state->error},
                            {"total", catalog().size()}};
  // Read before player is moved into the answer below. A player whose status failed counts as
  // unsupported, because its "available" is false.
  const bool supported = flag(player.as_object(), "available");
  return bj::value(bj::object{{"download", download},
                              {"files", std::move(files)},
                              {"player", std::move(player)},
                              {"supported", supported}});
}

}  // namespace morvel_output::local_audio
