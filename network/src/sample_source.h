// The band-wide sample-source choice: which sample playback route ("usb", "midi" or
// "device") the leading device of a band chose, under which leadership, and the store that
// keeps the latest accepted choice in peer-sample-source.json with the version before it in
// "peer-sample-source.previous". Owns that file; has no lock of its own (its owner, the peer
// service, reads and updates it under its state lock).
//
//   Store store = TRY(Store::load(data_dir / "peer-sample-source.json"));
//   const bool adopted = TRY(store.update(std::move(offered)));
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/result.h"
#include "core/src/leadership.h"

namespace morvel_network::sample_source {

using morvel_base::Result;

// The largest file that is read.
inline constexpr std::size_t kMaxFile = 8192;

// The leadership stamp inside a choice: the show core's leadership record itself.
using Leader = morvel_show_core::leadership::Leadership;

struct Choice {
  std::uint8_t version = 1;
  std::string scope;  // The band's discovery group, or "local:" and the device id.
  Leader leader;
  std::uint64_t revision = 0;
  std::string route;  // "device", "midi" or "usb".
  std::string name;   // The display name of the deciding device.

  // Every rule of both records; "Ongeldige samplekeuze van de leider" whichever fails.
  Result<void> validate() const;
  // {"version", "scope", "leader", "revision", "route", "name"}, "leader" nested.
  boost::json::value to_json() const;
  // Exactly those keys, each required, no other, "leader" an object; the failure is a
  // neutral text.
  static Result<Choice> from_json(const boost::json::value& json);

  friend bool operator==(const Choice&, const Choice&) = default;
};

class Store {
 public:
  // The store of the file at `path`: its choice; when the file is missing or unusable the
  // choice of the "previous" file beside it. Both missing: no choice. An unusable main file
  // and an unusable (or missing) previous one answer the previous file's sentence:
  // "Samplekeuze niet leesbaar", "Samplekeuze te groot", "Samplekeuze beschadigd" or
  // "Ongeldige samplekeuze van de leider". Changes no file.
  static Result<Store> load(std::filesystem::path path);
  // A store without a choice whose file could not be loaded; the caller decides whether it
  // may save.
  static Store empty(std::filesystem::path path);

  // Offers `offered`: true when it was adopted and saved, false when the stored choice stays
  // (same scope and an older stamp, or the same stamp and no higher revision). Saves through
  // the "tmp" file, flushed to disk before the stored file moves to "previous" and the new one
  // takes its place. "Ongeldige samplekeuze van de leider", "Samplekeuze niet opgeslagen" or
  // "Samplekeuze niet opgeslagen; vorige keuze behouden"; a failure never changes the choice.
  Result<bool> update(Choice offered);

  const std::optional<Choice>& choice() const { return choice_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Store(std::filesystem::path path, std::optional<Choice> choice)
      : path_(std::move(path)), choice_(std::move(choice)) {}
  Result<void> save(const Choice& choice) const;

  std::filesystem::path path_;
  std::optional<Choice> choice_;
};

}  // namespace morvel_network::sample_source
