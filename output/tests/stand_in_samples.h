// The stand-in recordings of the built-in samples catalogue, made the way the catalogue's
// sizes and digests were computed: short mono 16-bit WAV files at 8 kHz, a different saw tone
// and length per row. And a sample fetcher that serves them, with the faults a test asks
// for. Tests only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/src/local_audio.h"

namespace morvel_output::testing {

using Bytes = std::vector<std::uint8_t>;

inline void append_le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// The WAV file of catalogue row `index` (0 to 9).
inline Bytes stand_in_wav(std::size_t index) {
  const std::uint32_t samples = 800 + static_cast<std::uint32_t>(index) * 160;
  Bytes wav{'R', 'I', 'F', 'F'};
  append_le(wav, 36 + samples * 2, 4);
  for (const char c : std::string("WAVEfmt ")) {
    wav.push_back(static_cast<std::uint8_t>(c));
  }
  append_le(wav, 16, 4);
  append_le(wav, 1, 2);  // PCM
  append_le(wav, 1, 2);  // mono
  append_le(wav, 8000, 4);
  append_le(wav, 16000, 4);
  append_le(wav, 2, 2);
  append_le(wav, 16, 2);
  for (const char c : std::string("data")) {
    wav.push_back(static_cast<std::uint8_t>(c));
  }
  append_le(wav, samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const std::int32_t level = static_cast<std::int32_t>((i * (index + 3) * 37) % 2000) - 1000;
    append_le(wav, static_cast<std::uint32_t>(static_cast<std::uint16_t>(level)), 2);
  }
  return wav;
}

// A stream of fixed bytes in pieces of at most `piece` bytes; `on_read` runs before every
// read with the number of reads so far.
class BytesStream final : public local_audio::ByteStream {
 public:
  BytesStream(Bytes bytes, std::size_t piece, std::function<void(std::size_t)> on_read)
      : bytes_(std::move(bytes)), piece_(piece), on_read_(std::move(on_read)) {}
  morvel_base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (on_read_) {
      on_read_(reads_);
    }
    ++reads_;
    const std::size_t count = std::min({piece_, buffer.size(), bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer.begin());
    at_ += count;
    return count;
  }

 private:
  const Bytes bytes_;
  const std::size_t piece_;
  const std::function<void(std::size_t)> on_read_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
};

// Serves the stand-in of every clip; a test replaces a clip's bytes, makes its fetch fail,
// or hooks its reads. Counts the clips fetched. Thread-safe.
class StandInFetch final : public local_audio::Fetch {
 public:
  morvel_base::Result<std::unique_ptr<local_audio::ByteStream>> fetch(
      const local_audio::Clip& clip) override {
    std::function<void(std::size_t)> hook;
    Bytes bytes;
    {
      const std::lock_guard lock(mutex_);
      fetched_.push_back(clip.file);
      if (const auto refusal = refusals_.find(clip.file); refusal != refusals_.end()) {
        return morvel_base::Error(refusal->second);
      }
      const auto replaced = replaced_.find(clip.file);
      bytes = replaced != replaced_.end() ? replaced->second : stand_in_for(clip.file);
      if (const auto found = hooks_.find(clip.file); found != hooks_.end()) {
        hook = found->second;
      }
    }
    return std::unique_ptr<local_audio::ByteStream>(
        std::make_unique<BytesStream>(std::move(bytes), 1000, std::move(hook)));
  }

  void replace(const std::string& file, Bytes bytes) {
    const std::lock_guard lock(mutex_);
    replaced_[file] = std::move(bytes);
  }
  void refuse(const std::string& file, std::string sentence) {
    const std::lock_guard lock(mutex_);
    refusals_[file] = std::move(sentence);
  }
  void hook(const std::string& file, std::function<void(std::size_t)> on_read) {
    const std::lock_guard lock(mutex_);
    hooks_[file] = std::move(on_read);
  }
  std::vector<std::string> fetched() {
    const std::lock_guard lock(mutex_);
    return fetched_;
  }

  static Bytes stand_in_for(const std::string& file) {
    const std::vector<local_audio::Clip>& clips = local_audio::catalog();
    for (std::size_t index = 0; index < clips.size(); ++index) {
      if (clips[index].file == file) {
        return stand_in_wav(index);
      }
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> replaced_;
  std::map<std::string, std::string> refusals_;
  std::map<std::string, std::function<void(std::size_t)>> hooks_;
  std::vector<std::string> fetched_;
};

// A device player that is always available and records what it was asked to play.
class RecordingPlayer final : public local_audio::Player {
 public:
  morvel_base::Result<boost::json::object> status() override {
    const std::lock_guard lock(mutex_);
    return boost::json::object{{"available", true}, {"busy", false}, {"playing", playing_}};
  }
  morvel_base::Result<boost::json::value> play(const std::filesystem::path& path,
                                               std::string_view label) override {
    const std::lock_guard lock(mutex_);
    played_.push_back(path.filename().string() + " " + std::string(label));
    return boost::json::value(boost::json::object{{"playing", true}});
  }
  morvel_base::Result<void> stop() override {
    const std::lock_guard lock(mutex_);
    playing_ = false;
    return {};
  }

  void set_playing(bool playing) {
    const std::lock_guard lock(mutex_);
    playing_ = playing;
  }
  std::vector<std::string> played() {
    const std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  std::mutex mutex_;
  bool playing_ = false;
  std::vector<std::string> played_;
};

}  // namespace morvel_output::testing
