/*
 * Turns the presets a song lists into a timed series of MIDI messages, and checks and converts
 * that series for storage. The build looks up each listed id and feeds the preset to one planner,
 * which carries the running clock and byte total from preset to preset and appends to the
 * rehearsal being made. The finished rehearsal then passes through validate(), so the size limits
 * are tested twice: while planning, with their own sentence, and again on the whole. Reading JSON
 * checks only the shape, so whoever reads a rehearsal has to call validate() as well.
 */
#include "core/src/simulation.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/record.h"
#include "base/src/uuid.h"
#include "core/src/field_checks.h"

namespace morvel_show_core::simulation {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_base::uuid::is_uuid;

constexpr record::Shape kExact{record::UnknownKeys::Refuse, record::ArrayLength::Exact};

// The enumerators below are positions in this list and in the array form, so a new field needs the
// same place in both and in to_json(), which writes the keys by hand.
constexpr std::string_view kStepFields[] = {"preset_id", "preset_name", "device", "at_ms", "bytes"};
enum StepField : std::size_t { kStepPresetId, kStepPresetName, kStepDevice, kStepAtMs, kStepBytes };
constexpr std::string_view kRehearsalFields[] = {"request_id", "song_id", "title", "steps"};
enum RehearsalField : std::size_t {
  kRehearsalRequestId,
  kRehearsalSongId,
  kRehearsalTitle,
  kRehearsalSteps
};

bool valid_label(std::string_view text) { return valid_text(text, 1, kMaxText); }

// A linear search in which the first match wins, so a later preset with the same id is ignored.
// The pointer refers into the caller's span.
const midi::Preset* find_preset(std::span<const midi::Preset> presets, std::string_view id) {
  for (const midi::Preset& preset : presets) {
    if (preset.id == id) {
      return &preset;
    }
  }
  return nullptr;
}

Error blocked(const midi::Preset& preset, std::string_view reason) {
  std::string sentence = "Preset '";
  sentence += preset.name;
  sentence += "' is geblokkeerd: ";
  sentence += reason;
  return Error(std::move(sentence));
}

// The time and byte total run on across the presets of one song.
class Planner {
 public:
  explicit Planner(Rehearsal& rehearsal) : rehearsal_(rehearsal) {}

  Result<void> add_preset(std::string_view listed_id, const midi::Preset& preset) {
    // Validity is tested before the block, so a preset that is both invalid and blocked is refused
    // with the sentence about its invalidity.
    TRY(preset.validate());
    if (preset.blocked_reason.has_value()) {
      return blocked(preset, *preset.blocked_reason);
    }
    for (const midi::Step& step : preset.steps) {
      TRY(add_step(listed_id, preset, step));
    }
    return {};
  }

 private:
  Result<void> add_step(std::string_view listed_id, const midi::Preset& preset,
                        const midi::Step& step) {
    // Added in 64 bits so that passing the limit is noticed instead of wrapping: 4,294,967,000 +
    // 500 gives 4,294,967,500, above 4,294,967,295. The delay comes before its step: delays of 250
    // and 100 put the first two steps at 250 and 350.
    const std::uint64_t at = std::uint64_t{time_ms_} + step.delay_ms;
    if (at > std::numeric_limits<std::uint32_t>::max()) {
      return Error(kTooLong);
    }
    time_ms_ = static_cast<std::uint32_t>(at);
    std::vector<std::uint8_t> bytes = TRY(step.message.bytes());
    if (rehearsal_.steps.size() >= kMaxSteps) {
      return Error(kTooBig);
    }
    // The step's bytes are added before the test, so a total of exactly 16,384 passes.
    byte_total_ += bytes.size();
    if (byte_total_ > kMaxBytes) {
      return Error(kTooBig);
    }
    rehearsal_.steps.push_back(
        PlannedStep{std::string(listed_id), preset.name, step.device, time_ms_, std::move(bytes)});
    return {};
  }

  // Filled in place, so after a failure it still holds the steps added so far; build() then drops
  // it by returning the error.
  Rehearsal& rehearsal_;
  std::uint32_t time_ms_ = 0;
  std::size_t byte_total_ = 0;
};

Result<void> validate_step(const PlannedStep& step, std::uint32_t previous_ms) {
  // The order test must stand before the subtraction, which is unsigned: a step at 100 after one
  // at 300 would give 4,294,967,096 instead of a negative gap.
  const bool valid = is_uuid(step.preset_id) && valid_label(step.preset_name) &&
                     valid_label(step.device) && step.at_ms >= previous_ms &&
                     step.at_ms - previous_ms <= kMaxGapMs;
  if (!valid) {
    return Error(kInvalidPlannedStep);
  }
  // The call serves only as a check; the bytes it returns are dropped.
  TRY(midi::Message{midi::Raw{step.bytes}}.bytes());
  return {};
}

}  // namespace

Result<Rehearsal> Rehearsal::build(std::string request_id, const Song& song,
                                   std::span<const midi::Preset> presets) {
  Rehearsal rehearsal{std::move(request_id), song.id, song.title, {}};
  Planner planner(rehearsal);
  for (const std::string& id : song.presets) {
    const midi::Preset* preset = find_preset(presets, id);
    if (preset == nullptr) {
      return Error(kMissingPreset);
    }
    TRY(planner.add_preset(id, *preset));
  }
  // The ids and the title are copied from the request and the song, which obey other rules
  // than a stored rehearsal; a rehearsal the library loader would refuse must never be
  // handed out for storing.
  TRY(rehearsal.validate());
  return rehearsal;
}

Result<void> Rehearsal::validate() const {
  if (!is_uuid(request_id) || !is_uuid(song_id) || !valid_label(title) ||
      steps.size() > kMaxSteps) {
    return Error(kInvalidRehearsal);
  }
  // Summed in a pass of its own, so that too many bytes in all is answered before a fault in a
  // single step.
  std::size_t byte_total = 0;
  for (const PlannedStep& step : steps) {
    byte_total += step.bytes.size();
  }
  if (byte_total > kMaxBytes) {
    return Error(kInvalidRehearsal);
  }
  // Starting from 0 holds the first step to the same gap: a first step at 10,000 passes, one at
  // 10,001 is refused.
  std::uint32_t previous_ms = 0;
  for (const PlannedStep& step : steps) {
    TRY(validate_step(step, previous_ms));
    previous_ms = step.at_ms;
  }
  return {};
}

bj::value PlannedStep::to_json() const {
  bj::object object;
  object.reserve(5);
  object.emplace("preset_id", preset_id);
  object.emplace("preset_name", preset_name);
  object.emplace("device", device);
  object.emplace("at_ms", static_cast<std::uint64_t>(at_ms));
  object.emplace("bytes", record::bytes_to_json(bytes));
  return object;
}

Result<PlannedStep> PlannedStep::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kStepFields, kExact));
  PlannedStep step;
  step.preset_id = TRY(fields.text(kStepPresetId));
  step.preset_name = TRY(fields.text(kStepPresetName));
  step.device = TRY(fields.text(kStepDevice));
  step.at_ms = TRY(fields.integer<std::uint32_t>(kStepAtMs));
  step.bytes = TRY(fields.bytes(kStepBytes));
  return step;
}

bj::value Rehearsal::to_json() const {
  bj::array step_list;
  step_list.reserve(steps.size());
  for (const PlannedStep& step : steps) {
    step_list.push_back(step.to_json());
  }
  bj::object object;
  object.reserve(4);
  object.emplace("request_id", request_id);
  object.emplace("song_id", song_id);
  object.emplace("title", title);
  object.emplace("steps", std::move(step_list));
  return object;
}

Result<Rehearsal> Rehearsal::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kRehearsalFields, kExact));
  Rehearsal rehearsal;
  rehearsal.request_id = TRY(fields.text(kRehearsalRequestId));
  rehearsal.song_id = TRY(fields.text(kRehearsalSongId));
  rehearsal.title = TRY(fields.text(kRehearsalTitle));
  const bj::array* step_list = TRY(fields.array(kRehearsalSteps));
  rehearsal.steps.reserve(step_list->size());
  for (const bj::value& element : *step_list) {
    PlannedStep step = TRY(PlannedStep::from_json(element));
    rehearsal.steps.push_back(std::move(step));
  }
  return rehearsal;
}

}  // namespace morvel_show_core::simulation
