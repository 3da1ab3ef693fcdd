// What the output engine asks of the band network: the peer link's answers about this
// device's show mode, MIDI cue role and sample permission, and the internet gateway's
// standalone switch. Those services sit above this component, so the application installs
// implementations of these interfaces that forward to them; until they exist it installs the
// stand-ins below, which answer as a device that belongs to no band. Owns no thread or file.
//
//   const std::shared_ptr<BandLink> band = std::make_shared<NoBand>(controller);
//   const Result<void> allowed = role(*band);   // resolve.h
//   if (gateway->standalone()) { /* stand still */ }
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "core/src/controller.h"

namespace morvel_output {

// The peer link as the output engine sees it. Implementations are thread-safe: the output
// worker, the local-title thread and command threads call them. They take the peer link's
// locks and, inside those, the show controller's, so call them holding neither the
// controller's lock nor the output service's state lock. Failures are the peer link's Dutch
// sentences ("Herstart de bandapp" for a poisoned lock).
class BandLink {
 public:
  // Run by the peer link when this device is about to give up the MIDI cue role: switches
  // output off. A failure stops the hand-over, and the peer link passes the sentence on.
  using CueRelease = std::function<morvel_base::Result<void>()>;
  // Run while sample permission holds: an empty probe, one request to the recorder app's
  // sample port, or playing a sample on the device player.
  using SampleStep = std::function<morvel_base::Result<boost::json::value>()>;

  virtual ~BandLink() = default;

  // The peer status object. The output engine reads "enabled", "publish", "configured", "id"
  // and "name" (this device), "peers" (each with "id" and "name") and "cue_owner" (the MIDI
  // cue ownership {"root", "transfers", "conflict"}, transfers oldest first, or null).
  virtual morvel_base::Result<boost::json::value> status() = 0;
  // Whether this device's output must be held back by its show mode: the band link blocks,
  // the device is unpaired while the library keeps a cue binding, or it is paired but the
  // link is off or it does not lead.
  virtual morvel_base::Result<bool> output_restricted() = 0;
  // Nothing when this device holds the MIDI cue role that the library's cue binding names,
  // else the refusal to show ("Herstel eerst de lokale bandkoppeling", ...).
  virtual morvel_base::Result<void> cue_permission() = 0;
  // True while this device follows another band device heard less than 8 s ago.
  virtual morvel_base::Result<bool> is_following_live() = 0;
  // Installs `callback` in place of any earlier one as what the peer link runs before this
  // device gives up the MIDI cue role. The callback may be run on any thread, with no lock of
  // the peer link held, and must hold only weak handles of the output engine's state.
  virtual morvel_base::Result<void> on_cue_release(CueRelease callback) = 0;
  // Under the peer link's show-mode lock: when output is restricted, "Volgen en Zelf bedienen
  // kunnen geen samples starten. ..." and `step` does not run; otherwise runs `step` with the
  // lock held and answers its result. `step` must not take the peer link's locks.
  virtual morvel_base::Result<boost::json::value> with_sample_permission(
      const SampleStep& step) = 0;
  // {"managed": false} while this device decides its own song; {"managed": true, "song": the
  // leading device's {"title", "display", "recorder"} or null} while a band leader does.
  virtual morvel_base::Result<boost::json::value> broadcast_song() = 0;
  // The band-wide sample-source choice {version, scope, leader, revision, route, name}, or
  // none when there is no choice.
  virtual morvel_base::Result<std::optional<boost::json::value>> recorder_sample_source() = 0;
};

// The internet gateway as the output engine sees it.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // True while this device shares its internet with the band (a gateway is installed and
  // switched on): the output worker, the local-title thread and the native MIDI connection
  // keeping then stand still. False without a gateway, with its switch off, or when its lock
  // is poisoned. Never fails; thread-safe and cheap enough for every tick.
  virtual bool standalone() const = 0;
};

using SharedController = std::shared_ptr<morvel_base::Guarded<morvel_show_core::Controller>>;

// The band link of a device that belongs to no band, installed until the peer link exists.
// It answers as the peer link does for a device with no band key and no cue binding: output
// is not restricted, cues may be sent, it follows no one, it decides its own song, there is
// no sample-source choice, and sample steps run at once. The library's cue binding, if it
// holds one, is not consulted: without the peer link nothing could release it.
class NoBand final : public BandLink {
 public:
  // `controller` (never null) gives this device's id, name, revision digest and show
  // position to status().
  explicit NoBand(SharedController controller);

  // The status of a device with the peer link's default settings (no band key, link off, not
  // leading, no seeds, no known devices, no cue owner, no leadership, no problem), with "id"
  // and "name" from the device identity and "digest" and "position" from the show core, every
  // key present and in byte order as the peer link writes them. Takes the controller's lock:
  // "Herstart de bandapp" when it is poisoned.
  morvel_base::Result<boost::json::value> status() override;
  morvel_base::Result<bool> output_restricted() override { return false; }
  morvel_base::Result<void> cue_permission() override { return {}; }
  morvel_base::Result<bool> is_following_live() override { return false; }
  // Keeps `callback`; it is never run, as without a band the cue role never moves.
  morvel_base::Result<void> on_cue_release(CueRelease callback) override;
  morvel_base::Result<boost::json::value> with_sample_permission(const SampleStep& step) override {
    return step();
  }
  morvel_base::Result<boost::json::value> broadcast_song() override;
  morvel_base::Result<std::optional<boost::json::value>> recorder_sample_source() override {
    return std::optional<boost::json::value>();
  }

 private:
  const SharedController controller_;
  std::mutex cue_release_mutex_;
  CueRelease cue_release_;  // Guarded by cue_release_mutex_.
};

// The gateway of a device that has none installed: never standalone.
class NoGateway final : public Gateway {
 public:
  bool standalone() const override { return false; }
};

}  // namespace morvel_output
