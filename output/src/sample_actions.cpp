// Service::samples_api, one function per action: where the current song's sample is played (the
// recorder app over USB into the mixer, the external sampler that the trigger plans drive, or this
// device), the download of the sample files for device audio, and play, stop and status on that
// route. Starting a sample is the leading device's alone, so every start runs inside the peer
// link's sample permission.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/clock.h"
#include "core/src/samples.h"
#include "output/src/sample_port.h"
#include "output/src/service.h"
#include "output/src/service_state.h"
#include "output/src/sibling_link.h"

namespace morvel_output {

namespace bj = boost::json;
namespace show_samples = morvel_show_core::samples;
using morvel_base::Error;
using morvel_base::Result;

namespace {

constexpr std::string_view kModeAction = "output/samples_mode";
constexpr std::string_view kDownloadAction = "output/samples_download";
constexpr std::string_view kPlayAction = "output/samples_play";
constexpr std::string_view kStopAction = "output/samples_stop";
constexpr std::string_view kStatusAction = "output/samples_status";

constexpr std::string_view kBadBody = "Ongeldige samplebediening";
constexpr std::string_view kUnknownAction = "Onbekende samplebediening";
constexpr std::string_view kBadChoice = "Ongeldige samplerkeuze";
constexpr std::string_view kUnknownRoute = "Onbekende afspeelroute";
constexpr std::string_view kChooseRoute = "Kies een sample-afspeelroute";
constexpr std::string_view kDeviceOnAndroid =
    "Dit toestel als sample-uitgang werkt in de Android-app";
constexpr std::string_view kStopUsbFirst =
    "Stop eerst het USB-sample voordat je de afspeelroute wisselt";
constexpr std::string_view kConfirmDownload = "Bevestig het ophalen van samples";
constexpr std::string_view kBadStop = "Ongeldige stopopdracht";
constexpr std::string_view kBadSampleChoice = "Ongeldige samplekeuze";
constexpr std::string_view kSongMissing = "Nummer ontbreekt";
constexpr std::string_view kUsbNotReady =
    "USB niet gereed; controleer de stick en huidige USB-sessie";
constexpr std::string_view kX32Unreachable =
    "Recorder is gestart, maar de X32 is nog niet bereikbaar. Controleer de bandwifi.";
constexpr std::string_view kSampleChanged =
    "Het sample is tijdens de appstart gewijzigd; kies opnieuw";
constexpr std::string_view kUpdateRecorder =
    "Werk MORVEL Recorder op dit toestel bij voor automatisch openen van de samplemap";

// The deadline is checked between status requests, each of which may itself wait 900 ms for its
// answer. A last round that begins just before 8 s can therefore end at about 9 s.
constexpr auto kReadyWithin = std::chrono::seconds(8);
constexpr auto kReadyPoll = std::chrono::milliseconds(150);

// True only for a real JSON true. A missing key, a non-object, the number 1 or the text "true" all
// count as false, so an incomplete recorder answer never reads as ready or able to play.
bool flag(const bj::value& object, std::string_view key) {
  const bj::object* found = object.if_object();
  const bj::value* value = found != nullptr ? found->if_contains(key) : nullptr;
  return value != nullptr && value->is_bool() && value->get_bool();
}

// The pointer leads into `object` itself and is null when there is no such key or no object. It
// must not outlive the value it was read from.
const bj::value* member(const bj::value& object, std::string_view key) {
  const bj::object* found = object.if_object();
  return found != nullptr ? found->if_contains(key) : nullptr;
}

// The view borrows the string inside `settings`, which has to stay alive while the view is used. A
// missing or non-text route gives an empty view, which equals neither "device" nor "usb".
std::string_view route_of(const bj::value& settings) {
  const bj::value* route = member(settings, "route");
  return route != nullptr && route->is_string() ? std::string_view(route->get_string())
                                                : std::string_view();
}

// `object` with its keys in ascending byte order, as the program writes its free objects.
bj::object sorted(const bj::object& object) {
  // Only the top level is put in order; nested objects are copied with their keys as they stand.
  // The object is const here, so values are copied into the map and then moved out of it.
  std::map<std::string, bj::value, std::less<>> keys;
  for (const auto& entry : object) {
    keys.emplace(std::string(entry.key()), entry.value());
  }
  bj::object out;
  for (auto& [key, value] : keys) {
    out.emplace(key, std::move(value));
  }
  return out;
}

// One datagram out and at most one answer back, with up to 900 ms of waiting. Hold no lock here
// that others need quickly.
Result<bj::value> recorder(std::string_view action) {
  return samples::request(kRecorderSamplePort, bj::object{{"action", action}});
}

// The notice of a recorder that cannot open the sample folder by itself yet.
bj::value with_folder_notice(bj::value answer, const bj::value& settings) {
  const bj::value* sample = member(settings, "sample");
  // The answer is passed on untouched unless the recorder is available, lacks folder navigation,
  // and a sample is linked on a route without the external sampler. The is_object test also guards
  // the as_object calls below.
  if (flag(settings, "external_sampler") || sample == nullptr || !sample->is_object() ||
      !answer.is_object() || !flag(answer, "available") || flag(answer, "folder_navigation")) {
    return answer;
  }
  answer.as_object()["can_play"] = false;
  answer.as_object()["error"] = kUpdateRecorder;
  return answer;
}

// The play request names the folder and file of the built-in catalogue row only: whatever
// the song's link says, no band device can make the recorder open another path.
Result<bj::object> play_request(const show_samples::Sample& sample) {
  for (const show_samples::Sample& row : show_samples::catalogue()) {
    // Only the file name is compared, and it must also have a clip known to local_audio. The
    // folder sent comes from the catalogue row, so a differing folder in the song's link has no
    // effect on the request.
    if (row.file == sample.file && local_audio::find_clip(row.file) != nullptr) {
      return bj::object{{"action", "play"}, {"file", row.file}, {"folder", row.folder}};
    }
  }
  return Error(local_audio::kUnknownSample);
}

// The body's one key, when it has exactly one.
std::optional<std::string_view> only_key(const bj::object& body) {
  // This test must come first: begin() of an empty object has no entry to read a key from.
  if (body.size() != 1) {
    return std::nullopt;
  }
  return std::string_view(body.begin()->key());
}

Result<show_samples::Route> chosen_route(const bj::object& body) {
  // Exactly one key is allowed, so a body can't name a route and an external_sampler that
  // contradict each other.
  if (!only_key(body).has_value()) {
    return Error(kBadChoice);
  }
  if (const bj::value* route = body.if_contains("route"); route != nullptr && route->is_string()) {
    const Result<show_samples::Route> parsed = show_samples::parse_route(route->get_string());
    if (!parsed.has_value()) {
      return Error(kUnknownRoute);
    }
    return *parsed;
  }
  // The body's other form is a plain yes or no: {"external_sampler": true} gives Midi and false
  // gives Usb. A "route" that isn't text also arrives here and is refused, since it is then the
  // body's only key.
  const bj::value* external = body.if_contains("external_sampler");
  if (external == nullptr || !external->is_bool()) {
    return Error(kChooseRoute);
  }
  return external->get_bool() ? show_samples::Route::Midi : show_samples::Route::Usb;
}

// The empty sample step: asks only whether this device may start a sample now.
Result<void> permission(BandLink& peer) {
  // The result holds only for the moment of asking. A start must still run inside its own
  // with_sample_permission call, as sample_play does.
  TRY(peer.with_sample_permission([]() -> Result<bj::value> { return bj::value(nullptr); }));
  return {};
}

// The sample linked to the song the body names, which must still be the current one.
Result<show_samples::Sample> requested_sample(const SharedController& controller,
                                              const bj::object& body) {
  // The controller stays locked from here through sample_request, and is free again when this
  // returns, before any recorder or peer call of sample_play.
  const auto locked = TRY(controller->lock(kServiceBusy));
  const bj::value* song = body.if_contains("song");
  if (song == nullptr || !song->is_string()) {
    return Error(kSongMissing);
  }
  return locked->sample_request(song->get_string());
}

// Waits, up to kReadyWithin, until the recorder is connected to the mixer and can play.
Result<void> wait_for_recorder_ready() {
  const auto deadline = morvel_base::clock::monotonic_now() + kReadyWithin;
  for (;;) {
    const Result<bj::value> answer = recorder("status");
    // A failed request and a recorder without a mixer connection are treated alike: both may pass
    // while the app starts, so polling goes on.
    if (answer.has_value() && flag(*answer, "connected")) {
      // Once connected, the answer is final. A recorder that can't play ends the wait at once,
      // with its own error text when it gives one, instead of using up the 8 s.
      if (flag(*answer, "can_play")) {
        return {};
      }
      const bj::value* error = member(*answer, "error");
      if (error != nullptr && error->is_string() && !error->get_string().empty()) {
        return Error(std::string(error->get_string()));
      }
      return Error(kUsbNotReady);
    }
    // Checked after the request, so at least one status is always asked.
    if (morvel_base::clock::monotonic_now() >= deadline) {
      return Error(kX32Unreachable);
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
}

Result<bj::value> read_sample_state(const SharedController& controller) {
  // The lock lasts only for this read. Callers go on to the peer link, which takes the
  // controller's lock inside its own, so holding it any longer could deadlock.
  const auto locked = TRY(controller->lock(kServiceBusy));
  return locked->sample_state();
}

// What every sample action works with: the service's handles, the request's body, and the
// forms of its answer.
struct SampleCall {
  local_audio::Runtime& audio;
  SharedController controller;
  std::shared_ptr<BandLink> peer;
  // Borrowed from the body given to samples_api. A SampleCall may live no longer than that one
  // call.
  const bj::object& request;
  // The service's recorder wake before a USB play or stop.
  std::function<Result<void>()> wake_recorder;

  // The sample state with whether this device may start a sample now.
  Result<bj::value> settings_now() const {
    bj::value state = TRY(read_sample_state(controller));
    if (!state.is_object()) {
      return Error(kServiceBusy);
    }
    // A refusal is no failure here: it is reported as can_start false with the reason in
    // permission_error, so status still works on a device that may not start samples.
    const Result<void> allowed = permission(*peer);
    bj::object settings = state.as_object();
    settings["can_start"] = allowed.has_value();
    settings["permission_error"] =
        allowed.has_value() ? bj::value(nullptr) : bj::value(allowed.error());
    // The two keys set above would otherwise stand wherever they were inserted; sorting restores
    // the ascending order.
    return bj::value(sorted(settings));
  }

  Result<bj::value> device_form(const bj::value& settings) const {
    bj::value device_audio = TRY(audio.status());
    return bj::value(bj::object{{"device_audio", std::move(device_audio)}, {"settings", settings}});
  }

  Result<bj::value> recorder_form(const bj::value& settings, bj::value recorder_answer) const {
    bj::value device_audio = TRY(audio.status());
    return bj::value(bj::object{{"device_audio", std::move(device_audio)},
                                {"recorder", std::move(recorder_answer)},
                                {"settings", settings}});
  }

  // The answer of "output/samples_status", also that of the route choice.
  Result<bj::value> status_answer(const bj::value& settings) const {
    // On the device route the recorder isn't asked at all, so the answer has no "recorder" key and
    // no wait for one.
    if (route_of(settings) == "device") {
      return device_form(settings);
    }
    const Result<bj::value> answer = recorder("status");
    // An unreachable recorder is a normal status: the call succeeds with available false and the
    // reason as error. Play and stop return that same failure as their own error.
    if (!answer.has_value()) {
      return recorder_form(settings, bj::object{{"available", false}, {"error", answer.error()}});
    }
    return recorder_form(settings, with_folder_notice(*answer, settings));
  }
};

Result<bj::value> sample_mode(const SampleCall& call, morvel_base::Guarded<Inner>& state,
                              ArmState& arm) {
  const show_samples::Route route = TRY(chosen_route(call.request));
  // Checked before anything is changed, so a device without a player keeps its present route and
  // goes on as it was.
  if (route == show_samples::Route::Device) {
    const bj::value player = TRY(call.audio.player_status());
    if (!flag(player, "available")) {
      return Error(kDeviceOnAndroid);
    }
  }
  const bj::value current = TRY(read_sample_state(call.controller));
  // Leaving USB is refused while the recorder says it is playing or busy. A recorder that gives no
  // answer doesn't hold the switch back.
  if (route_of(current) == "usb" && route != show_samples::Route::Usb) {
    const Result<bj::value> answer = recorder("status");
    if (answer.has_value() && (flag(*answer, "playing") || flag(*answer, "busy"))) {
      return Error(kStopUsbFirst);
    }
  }
  if (route == show_samples::Route::Usb) {
    // A restricted device may still choose the USB route, but doing so doesn't wake its recorder.
    const bool restricted = TRY(call.peer->output_restricted());
    if (!restricted) {
      TRY(call.wake_recorder());
    }
  }
  // Local audio is stopped and the output disarmed before the new route is stored. If either
  // fails, the old route is still in place.
  TRY(call.audio.stop());
  TRY(disarm_parts(state, arm));
  {
    // The inner block frees the controller before settings_now below, which takes the same lock
    // again.
    auto controller = TRY(call.controller->lock(kServiceBusy));
    TRY(controller->sample_route(show_samples::route_name(route)));
  }
  // Read afresh, because `current` dates from before the route change.
  const bj::value settings = TRY(call.settings_now());
  return call.status_answer(settings);
}

Result<bj::value> sample_download(const SampleCall& call, const bj::value& settings) {
  const bj::value* confirm = call.request.if_contains("confirm");
  // Only {"confirm": true} passes; false, a missing key or any extra key is refused before the
  // download is asked for.
  if (call.request.size() != 1 || confirm == nullptr || !confirm->is_bool() ||
      !confirm->get_bool()) {
    return Error(kConfirmDownload);
  }
  TRY(call.audio.download());
  return call.device_form(settings);
}

Result<bj::value> sample_stop(const SampleCall& call, const bj::value& settings) {
  // No permission is asked for a stop, so a device that may not start a sample can still end one.
  if (!call.request.empty()) {
    return Error(kBadStop);
  }
  const std::string_view route = route_of(settings);
  if (route == "device") {
    TRY(call.audio.stop());
    return call.device_form(settings);
  }
  // Only the USB route wakes the recorder first; on other routes the stop is sent without that
  // step.
  if (route == "usb") {
    TRY(call.wake_recorder());
  }
  bj::value answer = TRY(recorder("stop"));
  return call.recorder_form(settings, with_folder_notice(std::move(answer), settings));
}

Result<bj::value> sample_play(const SampleCall& call, const bj::value& settings) {
  // Asked first, so a device that may not start a sample is refused before its recorder is woken.
  TRY(permission(*call.peer));
  if (!only_key(call.request).has_value()) {
    return Error(kBadSampleChoice);
  }
  const show_samples::Sample sample = TRY(requested_sample(call.controller, call.request));
  if (route_of(settings) == "device") {
    TRY(call.peer->with_sample_permission([&] { return call.audio.play(sample.file); }));
    return call.device_form(settings);
  }
  // Settled before the wake, so a sample outside the catalogue doesn't open the recorder for
  // nothing.
  const bj::object play = TRY(play_request(sample));
  TRY(call.wake_recorder());
  TRY(wait_for_recorder_ready());
  // Waking and waiting can take seconds, in which the lead or the current song may change.
  // Permission and sample are therefore both asked again.
  TRY(permission(*call.peer));
  const show_samples::Sample again = TRY(requested_sample(call.controller, call.request));
  // Catches a song that is still current but has been linked to another sample meanwhile; `play`
  // was built from the first reading.
  if (again.folder != sample.folder || again.file != sample.file) {
    return Error(kSampleChanged);
  }
  // The permission surrounds the request itself, closing the gap left after the check above. The
  // lambda passes a copy of `play`, to which request() adds its id and protocol.
  bj::value answer = TRY(call.peer->with_sample_permission(
      [&] { return samples::request(kRecorderSamplePort, play); }));
  return call.recorder_form(settings, with_folder_notice(std::move(answer), settings));
}

}  // namespace

Result<bj::value> Service::samples_api(std::string_view action, const bj::value& body) {
  // Held for the whole call, so sample actions run one at a time. A status asked during a USB play
  // waits until that play has finished.
  const auto held = TRY(sample_lock_.lock());
  SharedController controller;
  std::shared_ptr<BandLink> peer;
  {
    // The state lock covers only the copying of two shared handles; the recorder and peer waits
    // that follow run without it.
    const auto state = TRY(state_->lock(kRestartApp));
    controller = state->controller;
    peer = state->peer;
  }
  const bj::object* request = body.if_object();
  if (request == nullptr) {
    return Error(kBadBody);
  }
  const SampleCall call{*audio_, std::move(controller), std::move(peer), *request,
                        [this] { return wake_recorder(); }};
  // Handled before the settings are read, since this action changes them and reads them itself
  // afterwards.
  if (action == kModeAction) {
    return sample_mode(call, *state_, *arm_);
  }
  // Read for all remaining actions, even an unknown one, so an error here is returned before
  // kUnknownAction can be.
  const bj::value settings = TRY(call.settings_now());
  if (action == kStatusAction) {
    return call.status_answer(settings);
  }
  if (action == kDownloadAction) {
    return sample_download(call, settings);
  }
  if (action == kStopAction) {
    return sample_stop(call, settings);
  }
  if (action == kPlayAction) {
    return sample_play(call, settings);
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_output
