#include "core/src/trigger.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/src/record.h"
#include "base/src/uuid.h"
#include "core/src/cell_numbers.h"

namespace morvel_show_core::trigger {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kAllPortsTag = "all_ports";
constexpr std::string_view kNamedTag = "named";
constexpr std::string_view kDestinationTag = "destination";

// The song's Song Select number: "midiSong", or "midi_song" when the song has no "midiSong".
constexpr std::string_view kSongNumberField = "midiSong";
constexpr std::string_view kSongNumberFallback = "midi_song";
constexpr std::uint8_t kSongSelectStatus = 0xF3;

// With `serial_queue` off, the next preset starts this long after the last step delay.
constexpr std::uint32_t kParallelGapMs = 10;

// The components of a preset's output, numbered as `component_order` names them.
constexpr std::uint8_t kProgramComponent = 1;
constexpr std::uint8_t kRawComponent = 2;
constexpr std::uint8_t kAttachedComponent = 3;
constexpr std::uint8_t kControlComponent = 4;
constexpr std::uint8_t kOscComponent = 6;

// The first record of a library list with each id, as a linear scan would find it. The first
// few lookups scan the list, which is all a song with a handful of presets needs; after that
// the ids are indexed once, so that a large plan does not scan the list for every lookup.
// Borrows the list, which must outlive it.
template <typename Record>
class FirstById {
 public:
  explicit FirstById(std::span<const Record> records) : records_(records) {}

  // Nullptr when no record has exactly this id.
  const Record* find(std::string_view id) const {
    if (scans_ < kScansBeforeIndex) {
      ++scans_;
      const auto found = std::find_if(records_.begin(), records_.end(),
                                      [id](const Record& record) { return record.id == id; });
      return found != records_.end() ? &*found : nullptr;
    }
    if (by_id_.empty() && !records_.empty()) {
      by_id_.reserve(records_.size());
      for (const Record& record : records_) {
        by_id_.try_emplace(record.id, &record);  // An earlier record with the same id wins.
      }
    }
    const auto found = by_id_.find(id);
    return found != by_id_.end() ? found->second : nullptr;
  }

 private:
  static constexpr int kScansBeforeIndex = 8;

  std::span<const Record> records_;
  // Lookups answered by a scan so far, and the index built after them: a cache of `records_`.
  mutable int scans_ = 0;
  mutable std::unordered_map<std::string_view, const Record*> by_id_;
};

using PresetIndex = FirstById<midi::Preset>;
using DeviceIndex = FirstById<midi::Device>;

bool contains(std::span<const std::string> texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// An imported device without its own switch follows its origin's "active" field, where only
// the exact text "0" means off.
bool enabled(const midi::Device& device) {
  if (device.enabled.has_value()) {
    return *device.enabled;
  }
  const auto active = device.source_fields.find("active");
  return active == device.source_fields.end() || active->second != "0";
}

bool playable(const midi::Preset& preset) {
  const PresetOptions& options = preset.trigger;
  return options.active && !options.pinned && !options.pinned_breaks && !options.pinned_pauses;
}

// The song's playable presets in song order: for each id the first library preset, kept when
// it is active and not pinned in any way.
std::vector<const midi::Preset*> playable_presets(const Song& song, const PresetIndex& presets) {
  std::vector<const midi::Preset*> result;
  for (const std::string& id : song.presets) {
    const midi::Preset* preset = presets.find(id);
    if (preset != nullptr && playable(*preset)) {
      result.push_back(preset);
    }
  }
  return result;
}

// Which component a step's message belongs to.
std::uint8_t component_of(const midi::Message& message) {
  if (std::holds_alternative<midi::Raw>(message.kind)) {
    return kRawComponent;
  }
  if (std::holds_alternative<midi::Control>(message.kind)) {
    return kControlComponent;
  }
  return kProgramComponent;  // Program or Bank.
}

// The working state of one build.
class Planner {
 public:
  // `presets`, `devices` and `settings` must outlive the planner.
  Planner(const PresetIndex& presets, const DeviceIndex& devices, const Settings& settings,
          bool extra_only)
      : presets_(presets), devices_(devices), settings_(settings), extra_only_(extra_only) {}

  // Appends one event at the cursor, unless it would be the 257th event or take the plan
  // beyond kMaxPlanBytes.
  Result<void> push(std::optional<std::string> preset_id, Route route,
                    std::vector<std::uint8_t> bytes, std::optional<Osc> osc) {
    byte_total_ += bytes.size();
    if (events_.size() >= kMaxEvents || byte_total_ > kMaxPlanBytes) {
      return Error(kTooLarge);
    }
    events_.push_back(Event{cursor_ms_, std::move(preset_id), std::move(route), std::move(bytes),
                            std::move(osc)});
    return {};
  }

  // Moves the cursor `ms` later; it never passes kMaxPlanMs.
  Result<void> advance(std::uint32_t ms) {
    const std::uint64_t moved = std::uint64_t{cursor_ms_} + ms;
    if (moved > kMaxPlanMs) {
      return Error(kTooLong);
    }
    cursor_ms_ = static_cast<std::uint32_t>(moved);
    return {};
  }

  // Expands the preset `id` into events: its components in the order of the settings, with
  // its attached presets expanded in place (recursively), then the trailing gap.
  Result<void> preset(const std::string& id) {
    if (extra_only_ && expanded_.contains(id)) {
      return {};
    }
    if (expansions_ >= kMaxExpansions) {
      return Error(kCyclic);
    }
    ++expansions_;
    if (!in_progress_.insert(id).second) {
      return Error(kCyclic);
    }
    const midi::Preset* preset = presets_.find(id);
    if (preset == nullptr) {
      return Error(kMissingPreset);
    }
    TRY(preset->validate());
    if (!preset->trigger.active) {
      in_progress_.erase(id);
      return {};
    }
    if (preset->blocked_reason.has_value()) {
      return Error(kBlocked);
    }
    std::uint32_t emitted = 0;
    for (const std::uint8_t component : settings_.component_order) {
      const bool emitted_any = TRY(emit_component(*preset, component));
      if (emitted_any) {
        ++emitted;
        TRY(advance(settings_.after_component_ms));
      }
    }
    TRY(trailing_gap(emitted));
    in_progress_.erase(id);
    expanded_.insert(id);
    return {};
  }

  bool has_events() const { return !events_.empty(); }
  bool was_expanded(const std::string& id) const { return expanded_.contains(id); }
  void set_extra_only() { extra_only_ = true; }

  // The events by `at_ms`, equal times in the order they were made.
  std::vector<Event> take_events() && {
    const auto earlier = [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; };
    if (!std::is_sorted(events_.begin(), events_.end(), earlier)) {
      std::stable_sort(events_.begin(), events_.end(), earlier);
    }
    return std::move(events_);
  }

 private:
  enum class Resolved { Skip, Send };

  // Whether the component made output (an event, or an attached preset expanded).
  Result<bool> emit_component(const midi::Preset& preset, std::uint8_t component) {
    switch (component) {
      case kOscComponent:
        return emit_osc(preset);
      case kAttachedComponent:
        return emit_attached(preset);
      default:
        return emit_steps(preset, component);
    }
  }

  Result<bool> emit_osc(const midi::Preset& preset) {
    if (extra_only_ || preset.trigger.osc.empty()) {
      return false;
    }
    for (const Osc& message : preset.trigger.osc) {
      TRY(push(preset.id, Route{Route::Named{message.device}}, {}, message));
    }
    return true;
  }

  Result<bool> emit_attached(const midi::Preset& preset) {
    std::vector<std::string> kept;
    for (const std::string& id : preset.trigger.attached) {
      const midi::Preset* attached = presets_.find(id);
      if (attached == nullptr) {
        return Error(kMissingAttached);
      }
      if (attached->trigger.active) {
        kept.push_back(id);
      }
    }
    if (kept.empty()) {
      return false;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) {
        TRY(advance(settings_.between_presets_ms));
      }
      TRY(this->preset(kept[i]));
    }
    return true;
  }

  Result<bool> emit_steps(const midi::Preset& preset, std::uint8_t component) {
    bool pushed = false;
    for (const midi::Step& step : preset.steps) {
      if (component_of(step.message) != component) {
        continue;
      }
      if (extra_only_ && !contains(settings_.accompany_devices, step.device)) {
        continue;
      }
      Route route;
      const Resolved resolved = TRY(resolve(step.device, route));
      if (resolved == Resolved::Skip) {
        continue;
      }
      TRY(advance(step.delay_ms));
      std::vector<std::uint8_t> bytes = TRY(step.message.bytes());
      TRY(push(preset.id, std::move(route), std::move(bytes), std::nullopt));
      pushed = true;
    }
    return pushed;
  }

  // The route of a step from its device text: a library device by id, else a port reference.
  Result<Resolved> resolve(const std::string& device_text, Route& route) const {
    if (const midi::Device* device = devices_.find(device_text)) {
      if (!enabled(*device)) {
        return Resolved::Skip;
      }
      if (device->source_id == kSamplerSourceId && !settings_.external_sampler) {
        return Resolved::Skip;
      }
      if (device->destination.has_value()) {
        route.kind = *device->destination;
      } else if (!device->port.empty()) {
        route.kind = Route::Named{device->port};
      } else {
        route.kind = Route::AllPorts{};
      }
      return Resolved::Send;
    }
    if (morvel_base::uuid::is_uuid(device_text)) {
      return Error(kMissingRoute);
    }
    if (device_text == midi::kAllPorts) {
      route.kind = Route::AllPorts{};
    } else if (device_text.starts_with(midi::kPortPrefix)) {
      const std::string_view port = std::string_view(device_text).substr(midi::kPortPrefix.size());
      if (port == "0") {  // The port that stands for none.
        return Resolved::Skip;
      }
      route.kind = Route::Named{std::string(port)};
    } else {
      route.kind = Route::Named{device_text};
    }
    return Resolved::Send;
  }

  // The wait after a preset's last component does not hold up what follows: with
  // `serial_queue` the next thing starts right after that component, otherwise 10 ms after
  // the preset's step delays while its own later components keep their times.
  Result<void> trailing_gap(std::uint32_t emitted) {
    const std::uint64_t gap = settings_.after_component_ms;
    if (emitted == 0 || gap == 0) {
      return {};
    }
    const std::uint64_t back = settings_.serial_queue ? gap : gap * emitted;
    if (back > cursor_ms_) {
      return Error(kBadSchedule);
    }
    cursor_ms_ = static_cast<std::uint32_t>(cursor_ms_ - back);
    if (!settings_.serial_queue) {
      TRY(advance(kParallelGapMs));
    }
    return {};
  }

  const PresetIndex& presets_;
  const DeviceIndex& devices_;
  const Settings& settings_;
  bool extra_only_;  // Expansions make only the extra devices' steps and no OSC events.

  std::vector<Event> events_;  // In the order made.
  std::size_t byte_total_ = 0;
  std::uint32_t cursor_ms_ = 0;
  std::size_t expansions_ = 0;         // Started; never decreases.
  std::set<std::string> in_progress_;  // Started and not finished: a repeat is a cycle.
  std::set<std::string> expanded_;
};

Result<void> song_select(const Song& song, Planner& planner) {
  auto field = song.source_fields.find(kSongNumberField);
  if (field == song.source_fields.end()) {
    field = song.source_fields.find(kSongNumberFallback);
  }
  if (field == song.source_fields.end()) {
    return {};
  }
  // Read as an exported cell, since that is where the number comes from.
  const std::optional<std::uint8_t> number = TRY(cell_numbers::optional_byte(field->second));
  if (!number.has_value()) {
    return {};
  }
  return planner.push(std::nullopt, Route{}, {kSongSelectStatus, *number}, std::nullopt);
}

Result<void> main_pass(const std::vector<const midi::Preset*>& playable, const Settings& settings,
                       Planner& planner) {
  const std::size_t count =
      settings.all_presets ? playable.size() : std::min(playable.size(), std::size_t{1});
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      TRY(planner.advance(settings.between_presets_ms));
    }
    TRY(planner.preset(playable[i]->id));
  }
  return {};
}

// has_extra over an index of the library presets.
bool reaches_extra(const midi::Preset& preset, const PresetIndex& presets,
                   std::span<const midi::Device> devices,
                   std::span<const std::string> extra_device_ids, std::set<std::string>& visited) {
  // Depth first with an explicit stack, in the order a recursive walk would take, so a long
  // chain of attachments cannot exhaust the call stack. Each entry: a preset and the index
  // of its next attached id.
  std::vector<std::pair<const midi::Preset*, std::size_t>> stack;
  const auto enter = [&](const midi::Preset& next) {
    if (!next.trigger.active || !visited.insert(next.id).second) {
      return false;
    }
    for (const midi::Step& step : next.steps) {
      if (!contains(extra_device_ids, step.device)) {
        continue;
      }
      for (const midi::Device& device : devices) {
        if (device.id == step.device && enabled(device)) {
          return true;
        }
      }
    }
    stack.emplace_back(&next, 0);
    return false;
  };
  if (enter(preset)) {
    return true;
  }
  while (!stack.empty()) {
    auto& [current, next_index] = stack.back();
    const std::vector<std::string>& attached = current->trigger.attached;
    if (next_index >= attached.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& id = attached[next_index++];
    const midi::Preset* child = presets.find(id);
    if (child != nullptr && enter(*child)) {
      return true;
    }
  }
  return false;
}

// The extra devices play along with every playable preset, also those the main pass left
// out because only the first preset plays.
Result<void> extra_device_pass(const std::vector<const midi::Preset*>& playable,
                               const PresetIndex& presets, std::span<const midi::Device> devices,
                               const Settings& settings, Planner& planner) {
  if (settings.accompany_devices.empty()) {
    return {};
  }
  for (const std::string& id : settings.accompany_devices) {
    if (std::none_of(devices.begin(), devices.end(),
                     [&id](const midi::Device& device) { return device.id == id; })) {
      return Error(kMissingExtraDevice);
    }
  }
  planner.set_extra_only();
  for (const midi::Preset* preset : playable) {
    if (planner.was_expanded(preset->id)) {
      continue;
    }
    std::set<std::string> visited;
    if (!reaches_extra(*preset, presets, devices, settings.accompany_devices, visited)) {
      continue;
    }
    if (planner.has_events()) {
      TRY(planner.advance(settings.between_presets_ms));
    }
    TRY(planner.preset(preset->id));
  }
  return {};
}

Result<Route> route_of(std::string_view tag, const bj::value* content) {
  if (tag == kAllPortsTag) {
    return Route{Route::AllPorts{}};
  }
  if (tag == kNamedTag) {
    const bj::string* port = content != nullptr ? content->if_string() : nullptr;
    if (port == nullptr) {
      return record::invalid_field("port");
    }
    return Route{Route::Named{std::string(*port)}};
  }
  if (tag == kDestinationTag) {
    if (content == nullptr) {
      return record::invalid_field("destination");
    }
    midi::Destination destination = TRY(midi::Destination::from_json(*content));
    return Route{std::move(destination)};
  }
  return record::invalid_field("kind");
}

}  // namespace

// Route ---------------------------------------------------------------------------------------

bj::value Route::to_json() const {
  bj::object object;
  if (const Named* named = std::get_if<Named>(&kind)) {
    object.emplace("kind", kNamedTag);
    object.emplace("port", named->port);
  } else if (const midi::Destination* destination = std::get_if<midi::Destination>(&kind)) {
    object.emplace("kind", kDestinationTag);
    object.emplace("destination", destination->to_json());
  } else {
    object.emplace("kind", kAllPortsTag);
  }
  return object;
}

Result<Route> Route::from_json(const bj::value& json) {
  if (const bj::array* array = json.if_array()) {
    const bj::string* tag = !array->empty() ? array->front().if_string() : nullptr;
    if (tag == nullptr) {
      return record::invalid_field("kind");
    }
    const std::size_t wanted = *tag == kAllPortsTag ? 1 : 2;
    if (array->size() != wanted) {
      return Error("Het record heeft het verkeerde aantal velden.");
    }
    return route_of(*tag, wanted == 2 ? &(*array)[1] : nullptr);
  }
  const record::Tagged tagged = TRY(record::read_tagged(json, "kind"));
  const std::string_view key = tagged.tag == kNamedTag ? "port" : "destination";
  return route_of(tagged.tag, tagged.object->if_contains(key));
}

// Event ---------------------------------------------------------------------------------------

bj::value Event::to_json() const {
  bj::object object;
  object.emplace("at_ms", at_ms);
  object.emplace("preset_id", preset_id.has_value() ? bj::value(*preset_id) : bj::value());
  object.emplace("route", route.to_json());
  object.emplace("bytes", record::bytes_to_json(bytes));
  object.emplace("osc", osc.has_value() ? osc->to_json() : bj::value());
  return object;
}

Result<Event> Event::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"at_ms", "preset_id", "route", "bytes", "osc"};
  enum Field : std::size_t { kAtMs, kPresetId, kRoute, kBytes, kOsc };
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  Event event;
  event.at_ms = TRY(fields.integer<std::uint32_t>(kAtMs));
  event.preset_id = TRY(fields.optional_text(kPresetId));
  const bj::value* route = TRY(fields.value(kRoute));
  event.route = TRY(Route::from_json(*route));
  event.bytes = TRY(fields.bytes(kBytes));
  if (!fields.absent(kOsc)) {
    event.osc = TRY(Osc::from_json(*fields.find(kOsc)));
  }
  return event;
}

// Plan ----------------------------------------------------------------------------------------

bj::value Plan::to_json() const {
  bj::array event_array;
  event_array.reserve(events.size());
  for (const Event& event : events) {
    event_array.push_back(event.to_json());
  }
  bj::object object;
  object.emplace("song_id", song_id);
  object.emplace("events", std::move(event_array));
  object.emplace("mode", mode);
  return object;
}

Result<Plan> Plan::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"song_id", "events", "mode"};
  enum Field : std::size_t { kSongId, kEvents, kMode };
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  Plan plan;
  plan.song_id = TRY(fields.text(kSongId));
  const bj::array* events = TRY(fields.array(kEvents));
  plan.events.reserve(events->size());
  for (const bj::value& event : *events) {
    Event read = TRY(Event::from_json(event));
    plan.events.push_back(std::move(read));
  }
  plan.mode = TRY(fields.text(kMode));
  return plan;
}

// Building and navigating ---------------------------------------------------------------------

Result<Plan> build(const Song& song, std::span<const midi::Preset> presets,
                   std::span<const midi::Device> devices, const Settings& settings,
                   std::optional<std::string_view> only) {
  TRY(settings.validate());
  const PresetIndex preset_index(presets);
  for (const std::string& id : song.presets) {
    if (preset_index.find(id) == nullptr) {
      return Error(kMissingSongPreset);
    }
  }
  const DeviceIndex device_index(devices);
  Planner planner(preset_index, device_index, settings, !only.has_value() && settings.devices_only);
  if (only.has_value()) {
    TRY(planner.preset(std::string(*only)));
  } else {
    if (settings.song_select && !settings.devices_only) {
      TRY(song_select(song, planner));
    }
    const std::vector<const midi::Preset*> playable = playable_presets(song, preset_index);
    TRY(main_pass(playable, settings, planner));
    if (!settings.all_presets || settings.devices_only) {
      TRY(extra_device_pass(playable, preset_index, devices, settings, planner));
    }
  }
  return Plan{song.id, std::move(planner).take_events(), std::string(kSimulation)};
}

Result<std::size_t> navigate(std::optional<std::size_t> current, std::int64_t direction,
                             std::size_t count, bool wrap) {
  if (count == 0 || (direction != 1 && direction != -1)) {
    return Error(kNoStep);
  }
  const bool forward = direction == 1;
  if (!current.has_value()) {
    // From just before the first preset: one on is the first, one back lies two before it.
    if (forward) {
      return std::size_t{0};
    }
    if (!wrap) {
      return Error(kEndOfList);
    }
    return (count - 2 % count) % count;
  }
  const std::size_t position = *current;
  if (forward && position < count - 1) {
    return position + 1;
  }
  if (!forward && position >= 1 && position <= count) {
    return position - 1;
  }
  if (!wrap) {
    return Error(kEndOfList);
  }
  // The non-negative remainder of position + direction, without overflow at either end.
  const std::size_t base = position % count;
  return forward ? (base + 1) % count : (base + count - 1) % count;
}

bool has_extra(const midi::Preset& preset, std::span<const midi::Preset> presets,
               std::span<const midi::Device> devices, std::span<const std::string> extra_device_ids,
               std::set<std::string>& visited) {
  return reaches_extra(preset, PresetIndex(presets), devices, extra_device_ids, visited);
}

}  // namespace morvel_show_core::trigger
