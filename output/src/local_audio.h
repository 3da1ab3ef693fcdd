// Sample playback on the device itself and the checked download of the built-in samples
// catalogue into the "samples" folder beside `output.json`. The runtime knows which
// catalogued files lie there intact (exact size and SHA-256), fetches the missing or damaged
// ones on request on its own thread "morvel-sample-download" through the application's
// fetcher, and plays them through a device player. This application installs no player, so
// here playback and downloads are refused with their fixed sentences; a host that has one
// installs it with set_player(). Owns the download thread, joined when the runtime goes.
//
//   local_audio::Runtime audio(data_dir / "samples");   // Checks the files already there.
//   audio.set_fetch(fetcher);
//   TRY(audio.download());                     // Returns at once; progress shows in status().
//   audio.raise_download_generation();         // A running download stops at its next check.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"

namespace morvel_output::local_audio {

inline constexpr std::string_view kNoDeviceDownload =
    "Downloaden voor toestelaudio werkt in de Android-app";
inline constexpr std::string_view kNoDevicePlayer = "Toestelaudio werkt in de Android-app";
inline constexpr std::string_view kNoFetcher = "Online sampleverbinding is nog niet ingesteld";
inline constexpr std::string_view kAlreadyDownloading = "Samples worden al opgehaald";
inline constexpr std::string_view kUnknownSample = "Onbekend sample";
inline constexpr std::string_view kStopFirst = "Stop eerst het lopende sample";
inline constexpr std::string_view kSampleMissing =
    "Sample ontbreekt of is beschadigd. Download de samples eerst bij Instellingen → Samples.";
inline constexpr std::string_view kCannotMakeFolder = "Lokale samplemap kan niet worden gemaakt";
inline constexpr std::string_view kNoFolder = "Samplemap ontbreekt";
inline constexpr std::string_view kLinkedFolder = "Samplemap is geen eigen lokale map";
inline constexpr std::string_view kStoppedBetween =
    "Download gestopt; al opgeslagen samples blijven beschikbaar";
inline constexpr std::string_view kStoppedInside = "Download gestopt; opgeslagen samples behouden";
inline constexpr std::string_view kNoStorage =
    "Onvoldoende ruimte of geen toegang tot sampleopslag";
inline constexpr std::string_view kBrokenOff =
    "Sampledownload onderbroken; opgeslagen samples behouden";
inline constexpr std::string_view kTooLong = "Samplebestand is groter dan verwacht";
inline constexpr std::string_view kWriteFailed =
    "Sample opslaan mislukt; controleer de vrije ruimte";
inline constexpr std::string_view kNotFlushed = "Sample kon niet veilig worden opgeslagen";
inline constexpr std::string_view kCheckFailed = "Samplecontrole mislukt; download opnieuw";
inline constexpr std::string_view kNotReplaced = "Beschadigd sample kon niet worden vervangen";
inline constexpr std::string_view kNotKept = "Sample kon niet worden bewaard";

// One catalogued sample file.
struct Clip {
  std::string file;         // "MVL_", six letters or digits, ".wav": the name in the folder.
  std::string label;        // Short name handed to the player.
  std::uint64_t bytes = 0;  // Exact size.
  std::string sha256;       // 64 lower-case hexadecimal digits.
};

// The catalogue as stored in the program: a JSON array of clip objects with exactly the keys
// "file", "label", "bytes" and "sha256", indented, with CRLF line ends.
std::string_view catalog_text();
// The parsed catalogue, in its fixed order. Thread-safe.
const std::vector<Clip>& catalog();
// The clip whose file name is exactly `file`; null when the catalogue has none.
const Clip* find_clip(std::string_view file);
// Whether the file at `path` is `clip` intact: a regular file (a link never counts) of the
// clip's size whose SHA-256 is the clip's. Any error counts as not intact.
bool valid(const std::filesystem::path& path, const Clip& clip);

// The content of one fetched file, read piece by piece; dropped when the reader is done.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills the start of `buffer`; the number of bytes given, 0 at the end of the file. A
  // failure means the transfer broke off.
  virtual morvel_base::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// The application's sample fetcher: gets one catalogued file from the online library.
// Called on the download thread, one clip at a time.
class Fetch {
 public:
  virtual ~Fetch() = default;
  // The stream of `clip`'s content, or the fetcher's Dutch sentence, which ends the download
  // unchanged. Size and SHA-256 are checked by the runtime.
  virtual morvel_base::Result<std::unique_ptr<ByteStream>> fetch(const Clip& clip) = 0;
};

// A device audio player; none in this application.
class Player {
 public:
  virtual ~Player() = default;
  // {"available", "playing", "busy", ...}, or a Dutch sentence.
  virtual morvel_base::Result<boost::json::object> status() = 0;
  // Plays the checked file at `path` under `label`; its answer is passed on.
  virtual morvel_base::Result<boost::json::value> play(const std::filesystem::path& path,
                                                       std::string_view label) = 0;
  virtual morvel_base::Result<void> stop() = 0;
};

// Lock order: the play lock before the player lock. download() takes the player, fetcher
// and state locks one after the other, never two at a time; the download thread takes only
// the state lock, never while reading, writing or hashing.
class Runtime {
 public:
  // The runtime for `samples_folder`, knowing the catalogued files intact there now. No
  // player, no fetcher; nothing is made or written.
  explicit Runtime(std::filesystem::path samples_folder);
  // Stops a running download at its next check and waits for its thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Installs `fetch` in place of any earlier one. Thread-safe.
  void set_fetch(std::shared_ptr<Fetch> fetch);
  // Installs a device player in place of any earlier one (none: null). Thread-safe.
  void set_player(std::shared_ptr<Player> player);

  // The counter a sample download records when it starts and checks before every clip and
  // every read: once it moved, the download stops. 0 at creation. Thread-safe.
  std::uint64_t download_generation() const { return download_generation_.load(); }
  // Raises the counter by one, as suspending and shutting down do. Thread-safe.
  void raise_download_generation() { download_generation_.fetch_add(1); }

  // Starts the download of every missing or damaged catalogued file on
  // "morvel-sample-download" and answers at once; its outcome shows in status(). Refuses
  // without a player (kNoDeviceDownload), without a fetcher (kNoFetcher) and while one runs
  // (kAlreadyDownloading); "Audio bezet" / "Download bezet" for poisoned locks. Thread-safe.
  morvel_base::Result<void> download();
  // Plays the catalogue's `file` on the device player: kUnknownSample, kNoDevicePlayer,
  // the player's status sentence, kStopFirst while it plays or is busy, kSampleMissing (and
  // the file no longer counts as saved) when the file is not intact; else the player's
  // answer. "Audio bezet" for a poisoned lock. Thread-safe.
  morvel_base::Result<boost::json::value> play(std::string_view file);
  // Stops device playback: the player's answer, success without one; "Audio bezet" for a
  // poisoned lock. Thread-safe.
  morvel_base::Result<void> stop();

  // {"available", "busy", "playing"} false without a player; the player's status, or that
  // with "error" when it failed. "Audiobediening bezet" for a poisoned lock. Thread-safe.
  morvel_base::Result<boost::json::value> player_status() const;
  // {"download": {"busy", "bytes", "done", "error", "total"}, "files": [{"bytes", "file",
  // "label", "saved"}] in catalogue order, "player": player_status(), "supported": whether
  // the player is available}. "Sampleopslag bezet" for a poisoned lock. Thread-safe.
  morvel_base::Result<boost::json::value> status() const;

  const std::filesystem::path& samples_folder() const { return samples_folder_; }

 private:
  struct State {
    std::set<std::string> saved;  // Catalogued files known to be present and intact.
    std::string error;            // The last download's failure; empty when none.
    std::uint64_t done = 0;       // Files confirmed by the current or last download.
    bool busy = false;
  };

  // The body of the download thread: every clip in catalogue order, until the first failure.
  morvel_base::Result<void> download_inner(Fetch& fetch, std::uint64_t generation);
  // Fetches one missing or damaged clip through a temporary file into the folder.
  morvel_base::Result<void> fetch_clip(Fetch& fetch, const Clip& clip, std::uint64_t generation);
  void confirm(const Clip& clip);
  bool cancelled(std::uint64_t generation) const {
    return download_generation_.load() != generation;
  }

  const std::filesystem::path samples_folder_;
  std::atomic<std::uint64_t> download_generation_{0};
  std::atomic<std::uint64_t> bytes_{0};  // Received by the current or last download.
  morvel_base::Guarded<State> state_;
  morvel_base::Guarded<std::shared_ptr<Player>> player_;
  morvel_base::Guarded<std::shared_ptr<Fetch>> fetch_;
  morvel_base::Guarded<std::monostate> play_lock_;  // Serialises play and stop.
  // Last member: the running download is joined before the members above go. Its lock is
  // held while one thread is replaced by the next.
  morvel_base::Guarded<std::jthread> download_thread_;
};

}  // namespace morvel_output::local_audio
