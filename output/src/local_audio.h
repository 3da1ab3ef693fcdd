// Sample playback on the device itself and the download of the catalogued samples into the
// "samples" folder beside `output.json`. This application has no device player, so playback
// and downloads are refused with their fixed sentences and the player reports itself absent;
// what stays is the download generation that cancels a running download, and the sample
// fetcher the application hands over. Owns no thread and touches no file at creation.
//
//   local_audio::Runtime audio(data_dir / "samples");
//   audio.raise_download_generation();   // A running download stops at its next check.
//   const boost::json::value status = TRY(audio.status());
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/src/guarded.h"
#include "base/src/result.h"

namespace morvel_output::local_audio {

inline constexpr std::string_view kNoDeviceDownload =
    "Downloaden voor toestelaudio werkt in de Android-app";
inline constexpr std::string_view kNoDevicePlayer = "Toestelaudio werkt in de Android-app";

// The application's sample downloader: gets one catalogued sample file from the online
// library. Implementations are thread-safe.
class Fetch {
 public:
  virtual ~Fetch() = default;
  // The bytes of the catalogue's file `file_name`, or the downloader's Dutch sentence.
  virtual morvel_base::Result<std::vector<std::uint8_t>> fetch(std::string_view file_name) = 0;
};

class Runtime {
 public:
  // The runtime for `samples_folder`; nothing is read or made there yet.
  explicit Runtime(std::filesystem::path samples_folder);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Installs `fetch` in place of any earlier one. Thread-safe.
  void set_fetch(std::shared_ptr<Fetch> fetch);

  // The counter a sample download records when it starts and checks while it runs: once it
  // moved, the download stops. 0 at creation. Thread-safe.
  std::uint64_t download_generation() const { return download_generation_.load(); }
  // Raises the counter by one, as suspending and shutting down do. Thread-safe.
  void raise_download_generation() { download_generation_.fetch_add(1); }

  // Starts a download of the catalogue's samples; without a device player (always here)
  // kNoDeviceDownload. Thread-safe.
  morvel_base::Result<void> download();
  // Plays the catalogue's `file_name` on the device player; without one (always here)
  // kNoDevicePlayer. Thread-safe.
  morvel_base::Result<boost::json::value> play(std::string_view file_name);
  // Stops device playback; "Audio bezet" when the player's lock is poisoned. Thread-safe.
  morvel_base::Result<void> stop();

  // {"available", "busy", "playing"} (and "error" after a reported failure); here always
  // {"available": false, "busy": false, "playing": false}. "Audiobediening bezet" when the
  // player's lock is poisoned. Thread-safe.
  morvel_base::Result<boost::json::value> player_status() const;
  // {"download", "files", "player", "supported"}: the download progress {"busy", "bytes",
  // "done", "error", "total"}, the downloaded files, the player state and whether a player is
  // available. "Sampleopslag bezet" when the store's lock is poisoned. Thread-safe.
  morvel_base::Result<boost::json::value> status() const;

  const std::filesystem::path& samples_folder() const { return samples_folder_; }

 private:
  // What a device player reports; none is installed in this application.
  struct Player {
    bool available = false;
    bool busy = false;
    bool playing = false;
  };
  // The downloader and the progress of the last download.
  struct Store {
    std::shared_ptr<Fetch> fetch;
    bool busy = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> files;  // Downloaded sample files, in catalogue order.
  };

  const std::filesystem::path samples_folder_;
  std::atomic<std::uint64_t> download_generation_{0};
  morvel_base::Guarded<Player> player_;
  morvel_base::Guarded<Store> store_;
};

}  // namespace morvel_output::local_audio
