#include "output/src/local_audio.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>

namespace morvel_output::local_audio {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

namespace {

constexpr std::string_view kPlayerBusy = "Audiobediening bezet";
constexpr std::string_view kStoreBusy = "Sampleopslag bezet";
constexpr std::string_view kAudioBusy = "Audio bezet";

}  // namespace

Runtime::Runtime(std::filesystem::path samples_folder)
    : samples_folder_(std::move(samples_folder)),
      player_(std::string(kPlayerBusy), Player{}),
      store_(std::string(kStoreBusy), Store{}) {}

void Runtime::set_fetch(std::shared_ptr<Fetch> fetch) {
  // A poisoned store keeps its old downloader: nothing could use the new one anyway.
  (void)store_.with([&](Store& store) { store.fetch = std::move(fetch); });
}

Result<void> Runtime::download() {
  const auto player = TRY(player_.lock(kAudioBusy));
  // Only a device player downloads its samples, and this application never has one.
  return Error(kNoDeviceDownload);
}

Result<bj::value> Runtime::play(std::string_view) {
  const auto player = TRY(player_.lock(kAudioBusy));
  return Error(kNoDevicePlayer);
}

Result<void> Runtime::stop() {
  const auto player = TRY(player_.lock(kAudioBusy));
  player->playing = false;
  player->busy = false;
  return {};
}

Result<bj::value> Runtime::player_status() const {
  const auto player = TRY(player_.lock());
  return bj::value(bj::object{
      {"available", player->available}, {"busy", player->busy}, {"playing", player->playing}});
}

Result<bj::value> Runtime::status() const {
  const bj::value player = TRY(player_status());
  const auto store = TRY(store_.lock());
  bj::array files;
  for (const std::string& file : store->files) {
    files.emplace_back(file);
  }
  bj::object download{{"busy", store->busy},
                      {"bytes", store->bytes},
                      {"done", store->done},
                      {"error", nullptr},
                      {"total", store->total}};
  const bool supported = player.as_object().at("available").as_bool();
  return bj::value(bj::object{{"download", std::move(download)},
                              {"files", std::move(files)},
                              {"player", player},
                              {"supported", supported}});
}

}  // namespace morvel_output::local_audio
