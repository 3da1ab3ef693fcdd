// The output engine's one object: the routes, the send journal, the session browser, the
// pending preset decisions, the native MIDI state, the local sample audio and the arm state
// that says whether output is switched on. Owns the threads "morvel-local-title" and
// "morvel-output", which hold only weak handles of its state, and installs the peer link's
// cue-release callback, which switches output off. The output actions, the status and the
// selection hand-off are further members of this class, each in a file of its own.
//
//   const std::shared_ptr<Service> output =
//       TRY(Service::create(data_dir / "output.json", controller, band, gateway));
//   TRY(output->suspend(true));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "output/src/band_link.h"
#include "output/src/local_audio.h"
#include "output/src/service_state.h"
#include "output/src/worker_threads.h"

namespace morvel_output {

inline constexpr std::string_view kServiceBusy = "Diredadi bezet";

// What the start-up gives the service of the sibling apps on this computer.
struct Siblings {
  // The links the local-title thread feeds (title_links.h); none: it sends nothing.
  std::unique_ptr<TitleLinks> title_links;
  // Makes the recorder app answer, starting it when it does not run (the companion link's
  // ensure); its refusal is passed on. None: the recorder is taken to run already.
  std::function<morvel_base::Result<void>()> wake_recorder;
};

class Service {
 public:
  // Builds the service on `output_file` (`output.json`): the routes from that file (none when
  // it does not exist; a damaged or oversized file is kept untouched and gives no routes and
  // the error "Uitvoerconfiguratie beschadigd; bestand behouden, uitvoer uit"), the journal
  // from "output-journal.json" beside it (a load failure gives an empty journal and, in place
  // of any routes problem, its sentence as the error), the samples folder "samples" beside it;
  // any problem sets the start-problem mark. Output is off. Starts both threads, the
  // local-title thread with `siblings.title_links`, and installs the cue-release callback on
  // `peer`, whose refusal is the answer. `controller`, `peer` and `gateway` are never null.
  // Thread-safe; called once by the start-up.
  static morvel_base::Result<std::shared_ptr<Service>> create(
      const std::filesystem::path& output_file, SharedController controller,
      std::shared_ptr<BandLink> peer, std::shared_ptr<Gateway> gateway, Siblings siblings = {});

  // stop(), for a service that was not stopped before.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the service for good: cancels a sample download and stops playback (ignoring its
  // failure), stops output (stop flag, output off, generation raised), tells an installed
  // native sender to stop, then waits for both threads to end; the output worker drops every
  // AppleMIDI session as it ends, which sends "BY" to both ports of each peer. The journal is
  // not written. A later call does nothing; the actions still answer, but no job runs any
  // more. Thread-safe; called from one of the service's own threads, it does not wait for
  // that thread.
  void stop();
  // Switches output off (disarm_parts); its refusal is the answer. Thread-safe.
  morvel_base::Result<void> disarm();
  // true: sets the sleep flag, cancels a sample download, stops playback (ignoring its
  // failure) and switches output off, answering disarm_parts' result. false: only clears the
  // sleep flag; output stays off until it is armed again. Thread-safe.
  morvel_base::Result<void> suspend(bool suspended);
  // Hands the application's sample downloader to the audio runtime. Thread-safe.
  void set_sample_fetch(std::shared_ptr<local_audio::Fetch> fetch);
  // Whether the current song's sample playback route is "device"; "Diredadi bezet" when the
  // state lock or the controller's lock is poisoned. Takes the controller's lock after
  // releasing the state lock; call it holding neither. Thread-safe.
  morvel_base::Result<bool> sample_device_route() const;

  // Actions and status
  //
  // Runs one output action ("output/" and a verb) with `body` (members looked up by name; a
  // body that is no object has none) and answers the status, the prepared cue or the native
  // MIDI state, or one Dutch sentence. While suspended every action but "output/status"
  // answers "App slaapt na6uur zonder bediening; open de app opnieuw". Every name beginning
  // with "output/samples_" goes to samples_api(). Another name it does not serve is refused
  // with "Onbekende uitvoeractie", but only after the cue role, output on and a current song
  // were checked. Blocks for the whole
  // action, file writes included. Takes the controller's lock before the state lock, never
  // the other way round; call it holding neither. Thread-safe.
  morvel_base::Result<boost::json::value> api(std::string_view action,
                                              const boost::json::value& body);
  // The status object the page shows about output, its keys in ascending byte order. Lets
  // the session browser take in its waiting events; changes nothing else. "Herstart de app"
  // for a poisoned lock, or the peer link's status failure. Takes the controller's lock and
  // the state lock one after the other, never both; call it holding neither. Thread-safe.
  morvel_base::Result<boost::json::value> status() const;

  // Samples
  //
  // The sample actions "output/samples_mode" (the playback route "usb", "midi" or "device"),
  // "output/samples_download" ({"confirm": true}), "output/samples_play" ({"song": the
  // current song's id}), "output/samples_stop" ({}) and "output/samples_status": each answers
  // {"device_audio", "settings"} and, on a route other than "device", "recorder" (the recorder
  // app's answer on its sample port 17776), or one Dutch sentence. One at a time under the
  // sample lock, waits for the recorder included (up to about 8 s while a USB play waits for
  // it to be ready). Takes the state lock, the controller's lock and the peer link's, each
  // alone; call it holding none. Thread-safe.
  morvel_base::Result<boost::json::value> samples_api(std::string_view action,
                                                      const boost::json::value& body);

  // Selection hand-off
  // A song chosen on this device: "song/select" or "song/step" (else "Ongeldige lokale
  // nummeractie", the controller not asked) run by the controller with `body`, refused while
  // this device follows a live leader. A new selection, unless output is restricted, goes to
  // queue_selection() before the answer's snapshot is built; its refusal becomes the answer's
  // "warning" (after an existing one and " · "), as the selection itself stands. Asks the
  // peer link holding no lock, then holds the controller's lock to the end. Call it holding
  // neither lock. Thread-safe.
  morvel_base::Result<boost::json::value> select_local(std::string_view action,
                                                       const boost::json::value& body);
  // Hands the selection `event_id` (the newest of `controller`'s history) to the journal as
  // the automatic cue of the current song, when the trigger settings ask for it and output is
  // armed: raises the arm generation, ends every open job and queues the song's resolved plan.
  // True when a job with packets was queued; false when none was wanted or the plan had none.
  // A refusal of the journal change switches output off and becomes the service's error.
  // The caller holds `controller`'s lock; takes the state lock inside it. `vouch`: the
  // releases() of that lock while held, when the caller found this device allowed to send
  // cues while that number stood and changes nothing the job stamp covers before letting go
  // of it; the executor then checks the job on the arm state alone until the lock is let go.
  morvel_base::Result<bool> queue_selection(morvel_show_core::Controller& controller,
                                            std::string_view event_id,
                                            std::optional<std::uint64_t> vouch = std::nullopt);

 private:
  friend struct ServiceTestAccess;

  Service(SharedState state, std::shared_ptr<ArmState> arm,
          std::shared_ptr<local_audio::Runtime> audio,
          std::function<morvel_base::Result<void>()> wake_recorder);

  // Makes the recorder answer before a USB play or stop.
  morvel_base::Result<void> wake_recorder() const;

  const SharedState state_;                                         // Never null.
  const std::shared_ptr<ArmState> arm_;                             // Never null.
  const std::shared_ptr<local_audio::Runtime> audio_;               // Never null.
  const std::function<morvel_base::Result<void>()> wake_recorder_;  // May be empty.
  // Guards no data: held by each sample action for its whole run, so they never interleave.
  // Taken before the state lock.
  morvel_base::Guarded<std::monostate> sample_lock_{"Samplebediening bezet"};
  // Last members: joined before the members above are destroyed.
  std::jthread title_thread_;
  std::jthread output_thread_;
};

}  // namespace morvel_output
