// The band-wide sample-source choice: which sample playback route ("usb", "midi" or
// "device") the leading device of a band chose, under which leadership, and the store that
// keeps the latest accepted choice in peer-sample-source.json with the version before it in
// "peer-sample-source.previous". Owns that file; has no lock of its own (its owner, the peer
// service, reads and updates it under its state lock).
//
//   Store store = TRY(Store::load(data_dir / "peer-sample-source.json"));
//   const bool adopted = TRY(store.update(std::move(offered)));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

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
  // choice of the "previous" file beside it (the unusable main file is then set aside at the
  // next save instead of becoming the "previous" one). Both missing: no choice. An unusable
  // main file and an unusable (or missing) previous one answer the previous file's sentence:
  // "Samplekeuze niet leesbaar", "Samplekeuze te groot", "Samplekeuze beschadigd" or
  // "Ongeldige samplekeuze van de leider". Changes no file.
  static Result<Store> load(std::filesystem::path path);
  // The store of a file that load() refused with `problem`: no choice, and both files left as
  // they are until the next save or set_aside_damaged() moves them out of the way.
  static Store damaged(std::filesystem::path path, std::string problem);

  // Offers `offered`: true when it was adopted and saved, false when the stored choice stays
  // (same scope and an older stamp, or the same stamp and no higher revision). Saves through
  // the "tmp" file, flushed to disk before the stored file moves to "previous" and the new one
  // takes its place; files found unusable at load are first set aside as
  // "peer-sample-source.beschadigd-<uuid>.json". "Ongeldige samplekeuze van de leider",
  // "Oude samplekeuze kon niet worden bewaard", "Samplekeuze niet opgeslagen" or "Samplekeuze
  // niet opgeslagen; vorige keuze behouden"; a failure never changes the choice.
  Result<bool> update(Choice offered);
  // Sets the files of a damaged() store aside now, leaving a healthy store without a choice;
  // nothing for a healthy one. "Oude samplekeuze kon niet worden bewaard" when a file cannot
  // be moved (the store stays damaged).
  Result<void> set_aside_damaged();

  const std::optional<Choice>& choice() const { return choice_; }
  const std::filesystem::path& path() const { return path_; }
  // The load sentence of a damaged() store whose files were not set aside yet; none otherwise.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  Store(std::filesystem::path path, std::optional<Choice> choice)
      : path_(std::move(path)), choice_(std::move(choice)) {}
  Result<void> set_aside_unusable();
  Result<void> save(const Choice& choice);

  std::filesystem::path path_;
  std::optional<Choice> choice_;
  std::optional<std::string> problem_;  // Both files unusable.
  bool main_unusable_ = false;          // The main file could not be used; previous could.
};

}  // namespace morvel_network::sample_source
