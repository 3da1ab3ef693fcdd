// Preset navigation: the page's preview of a song's trigger plan and of its next/previous
// preset, and the preset steps the output engine prepares, sends and then commits. Nothing
// here writes the library; the bookkeeping lives in the runtime field `navigation`.
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/preset_navigation.h"
#include "core/src/records.h"
#include "core/src/trigger.h"

namespace morvel_show_core {
namespace {

namespace nav = preset_navigation;

// Exact text match against the ids the song names. A match says nothing about whether the preset
// itself can be found in the library, so callers look that up separately.
bool lists(const Song& song, std::string_view preset_id) {
  for (const std::string& id : song.presets) {
    if (id == preset_id) {
      return true;
    }
  }
  return false;
}

// Whether `request` has `key` at all: a null value counts as given.
bool has_key(const boost::json::value& request, std::string_view key) {
  return request.is_object() && request.as_object().contains(key);
}

// Null keeps "no position yet" apart from position 0, the first step.
boost::json::value optional_index(std::optional<std::size_t> index) {
  if (!index.has_value()) {
    return nullptr;
  }
  return static_cast<std::uint64_t>(*index);
}

// Three states for the page: true for the on half, false for the off half, null for a preset
// without a pair.
boost::json::value paired_json(nav::PairedOn paired_on) {
  switch (paired_on) {
    case nav::PairedOn::On:
      return true;
    case nav::PairedOn::Off:
      return false;
    case nav::PairedOn::None:
      break;
  }
  return nullptr;
}

// The song of a request, named by the text "id"; only a settled song is found.
Result<Song> requested_song(const sync::Store& store, const boost::json::value& body) {
  const boost::json::value& id = body::member(body, "id");
  // An id that is not text takes the same path as a song that cannot be found, so both end in the
  // one error below.
  std::optional<Song> song = id.is_string() ? settled_song(store, id.as_string()) : std::nullopt;
  if (!song.has_value()) {
    return morvel_base::Error("Nummer ontbreekt");
  }
  return std::move(*song);
}

}  // namespace

// Builds a plan without touching the navigation state. The song need not be the current one,
// unlike in midi_navigate_preview.
Result<boost::json::value> Controller::midi_trigger_preview(const boost::json::value& body) {
  const Song song = TRY(requested_song(data_.store, body));
  const std::vector<midi::Preset>& library_presets = kept_presets();
  std::optional<std::string> chosen;
  // A preset_id that is not text counts as absent here, so the plan is then built with no preset
  // chosen.
  if (const boost::json::value& preset_id = body::member(body, "preset_id");
      preset_id.is_string()) {
    chosen = std::string(preset_id.as_string());
  }
  if (chosen.has_value() && !lists(song, *chosen)) {
    return morvel_base::Error("Preset hoort niet bij dit nummer");
  }
  const trigger::Plan plan =
      TRY(trigger::build(song, library_presets, kept_devices(), data_.trigger_settings, chosen));
  boost::json::object answer;
  answer.emplace("plan", plan.to_json());
  // This is the position midi_navigate_preview last left behind. A preset chosen in this request
  // does not change it.
  answer.emplace("preset_index", optional_index(runtime_.navigation.preview));
  return boost::json::value(std::move(answer));
}

// Steps through the song with a position of its own, `preview`. The position of what was really
// sent is `index`, which commit_preset moves, so browsing on the page does not shift the next real
// step.
Result<boost::json::value> Controller::midi_navigate_preview(const boost::json::value& body) {
  const Song song = TRY(requested_song(data_.store, body));
  const std::vector<midi::Preset>& library_presets = kept_presets();
  if (data_.current != song.id) {
    return morvel_base::Error("Kies dit nummer eerst");
  }
  const std::optional<int> direction = body::direction(body::member(body, "direction"));
  if (!direction.has_value()) {
    return morvel_base::Error("Presetstap ongeldig");
  }
  // Positions count only presets found in the library. For a song listing a, b, c where b is not
  // found, `known` is a, c, and position 1 means c.
  std::vector<std::string> known;
  for (const std::string& id : song.presets) {
    if (nav::find(library_presets, id) != nullptr) {
      known.push_back(id);
    }
  }
  // The result indexes `known` below without another check, so this call must give a position
  // under known.size() or an error, also when `known` is empty.
  const std::size_t position = TRY(trigger::navigate(runtime_.navigation.preview, *direction,
                                                     known.size(), data_.trigger_settings.wrap));
  const trigger::Plan plan = TRY(trigger::build(song, library_presets, kept_devices(),
                                                data_.trigger_settings, known[position]));
  // Only a step whose plan could be built moves the preview.
  runtime_.navigation.preview = position;
  boost::json::object answer;
  answer.emplace("plan", plan.to_json());
  answer.emplace("preset_index", optional_index(runtime_.navigation.preview));
  return boost::json::value(std::move(answer));
}

// Gives the text before and after the library part: the opening bracket with the song and a comma,
// then a comma with the settings and the closing bracket. Without a settled current song the head
// is "[null,". The pieces must join into one array text, because write_preset_context and
// is_preset_context both rely on the same split.
std::pair<std::string, std::string> Controller::preset_context_ends() const {
  const std::optional<Song> current =
      data_.current.has_value() ? settled_song(data_.store, *data_.current) : std::nullopt;
  boost::json::value song_part = nullptr;
  if (current.has_value()) {
    boost::json::array ids;
    for (const std::string& id : current->presets) {
      ids.emplace_back(id);
    }
    // Only the id and the ordered preset ids go in. Reordering the presets therefore changes the
    // context, while a new title for the song does not.
    song_part = boost::json::array{boost::json::value(current->id), std::move(ids)};
  }
  std::string head = "[";
  head += morvel_base::json::canonical_text(song_part);
  head += ',';
  std::string tail = ",";
  tail += morvel_base::json::canonical_text(data_.trigger_settings.to_json());
  tail += ']';
  return {std::move(head), std::move(tail)};
}

std::string Controller::preset_context() const {
  // The canonical text of [current song, presets, devices, settings], written piece by piece so
  // that the kept text of the large middle part serves every call until a preset or device
  // changes.
  std::string context;
  write_preset_context(context);
  return context;
}

// Overwrites `context` in place, so a caller can hand in a used string and have its buffer serve
// again.
void Controller::write_preset_context(std::string& context) const {
  const auto [head, tail] = preset_context_ends();
  const std::string& middle = kept_preset_library_text();
  // The full length is reserved first, so the two appends below need no further growth.
  context.reserve(head.size() + middle.size() + tail.size());
  context.assign(head);
  context += middle;
  context += tail;
}

// Compares piece by piece without joining the parts into a new string. Must follow the same order
// of parts as write_preset_context, or every stored context would look changed.
bool Controller::is_preset_context(std::string_view context) const {
  const auto [head, tail] = preset_context_ends();
  const std::string_view middle = kept_preset_library_text();
  // The length test comes first: it makes the three parts cover the text exactly and keeps substr
  // within range. With parts of 10, 1000 and 20 characters only a text of 1030 goes further, and
  // its middle is read from offset 10.
  return context.size() == head.size() + middle.size() + tail.size() && context.starts_with(head) &&
         context.ends_with(tail) && context.substr(head.size(), middle.size()) == middle;
}

namespace {

// Which preset of the song's step list a request names, and its place in that list.
struct Choice {
  // Empty when a whole-song request sends every preset or the song has no steps.
  std::optional<std::string> preset;
  // Can be empty while `preset` is set: the song lists the preset, but it is not in the step list.
  std::optional<std::size_t> index;
};

// The step a request chooses: by "direction" (previous/next from the last sent step), by
// "preset_id", or, for a whole-song request, the first step unless every preset goes out.
Result<Choice> choose_step(const boost::json::value& request, const Song& song,
                           const std::vector<std::string>& step_list, const nav::State& state,
                           const trigger::Settings& settings) {
  // Presence decides, not the value, so a null direction still enters the direction branch and is
  // judged there.
  const bool has_direction = has_key(request, "direction");
  const bool has_preset_id = has_key(request, "preset_id");
  Choice choice;
  if (has_direction) {
    const std::optional<int> direction = body::direction(body::member(request, "direction"));
    if (!direction.has_value()) {
      return morvel_base::Error("Presetstap ongeldig");
    }
    if (has_preset_id) {
      return morvel_base::Error("Kies een preset of gebruik vorige/volgende");
    }
    std::size_t position = 0;
    // Going back before anything was sent has no starting point. With wrap on it lands on the last
    // step, so three steps give position 2; without wrap, or with no steps, it is refused.
    if (*direction == -1 && !state.index.has_value()) {
      if (!settings.wrap || step_list.empty()) {
        return morvel_base::Error("Er is nog geen vorig verstuurd preset");
      }
      position = step_list.size() - 1;
    } else {
      position = TRY(trigger::navigate(state.index, *direction, step_list.size(), settings.wrap));
    }
    choice.preset = step_list[position];
    choice.index = position;
  } else if (const boost::json::value& preset_id = body::member(request, "preset_id");
             preset_id.is_string()) {
    choice.preset = std::string(preset_id.as_string());
    if (!lists(song, *choice.preset)) {
      return morvel_base::Error("Preset hoort niet bij dit nummer");
    }
    // Takes the first place if the id occurs more than once. If there is no match the index stays
    // empty, and commit_preset then leaves the last sent position as it was.
    for (std::size_t i = 0; i < step_list.size(); ++i) {
      if (step_list[i] == *choice.preset) {
        choice.index = i;
        break;
      }
    }
  } else if (!settings.all_presets && !step_list.empty()) {
    choice.preset = step_list.front();
    choice.index = 0;
  }
  return choice;
}

// The preset that goes out for a chosen one: itself, or for an on/off pair the half that
// "pair_action" asks for ("toggle" turns round what went out last).
struct Target {
  // Differs from the chosen preset only when the off half goes out; then it is the partner's id.
  std::optional<std::string> preset;
  nav::PairedOn paired_on = nav::PairedOn::None;
};

Result<Target> pair_target(const boost::json::value& request,
                           const std::optional<std::string>& chosen,
                           const std::vector<midi::Preset>& library_presets,
                           const nav::State& state) {
  const bool has_pair_action = has_key(request, "pair_action");
  Target target;
  // Nothing chosen and no pair asked for is a valid whole-song request, so the empty target is
  // returned instead of an error.
  if (!has_pair_action && !chosen.has_value()) {
    return target;
  }
  const boost::json::value& pair_action = body::member(request, "pair_action");
  if (has_pair_action && !pair_action.is_string()) {
    return morvel_base::Error("Gepaarde keuze ongeldig");
  }
  // A pair action needs one chosen preset. A whole-song request that sends every preset, or a song
  // without steps, gives none.
  if (!chosen.has_value()) {
    return morvel_base::Error("Kies één gepaard preset");
  }
  const midi::Preset* record = nav::find(library_presets, *chosen);
  if (record == nullptr) {
    return morvel_base::Error("Preset ontbreekt of heeft een conflict");
  }
  const std::optional<std::string_view> partner = TRY(nav::paired(*record));
  // A preset without a partner goes out as itself and keeps PairedOn::None, so committing it
  // records no on/off state.
  if (!partner.has_value()) {
    if (has_pair_action) {
      return morvel_base::Error("Dit preset heeft geen aan/uit-paar");
    }
    target.preset = *chosen;
    return target;
  }
  // The partner must be present, active and unblocked even when the on half is asked for, so a
  // pair is refused as a whole if its other half could not be sent.
  bool usable = false;
  for (const midi::Preset& preset : library_presets) {
    if (preset.id == *partner && preset.trigger.active && !preset.blocked_reason.has_value()) {
      usable = true;
      break;
    }
  }
  if (!usable) {
    return morvel_base::Error("Het gepaarde preset ontbreekt, staat uit of heeft een conflict");
  }
  // Without a pair_action a paired preset goes out as on.
  bool off = false;
  if (has_pair_action) {
    const std::string_view action = pair_action.as_string();
    if (action == "off") {
      off = true;
    } else if (action == "toggle") {
      // The state is kept under the chosen preset's id, not the partner's. If a was last sent on,
      // toggle picks its partner; once that is committed the entry is false and the next toggle
      // picks a again. No entry counts as off, so a first toggle turns on.
      const auto sent = state.pairs.find(*chosen);
      off = sent != state.pairs.end() && sent->second;
    } else if (action != "on") {
      return morvel_base::Error("Kies aan, uit of wisselen");
    }
  }
  target.preset = off ? std::string(*partner) : *chosen;
  target.paired_on = off ? nav::PairedOn::Off : nav::PairedOn::On;
  return target;
}

// What the page shows of a prepared step; every key null when nothing was chosen.
boost::json::object step_summary(const std::optional<nav::Decision>& decision,
                                 const std::vector<midi::Preset>& library_presets) {
  // All four keys are placed first, so the summary has the same shape whether or not a step was
  // chosen.
  boost::json::object summary;
  summary.emplace("index", nullptr);
  summary.emplace("paired_on", nullptr);
  summary.emplace("preset_id", nullptr);
  summary.emplace("preset_name", nullptr);
  if (decision.has_value()) {
    summary["index"] = optional_index(decision->index);
    summary["paired_on"] = paired_json(decision->paired_on);
    // The preset that goes out, which for an off step is the partner and not the chosen preset.
    summary["preset_id"] = decision->target_id;
    if (const midi::Preset* named = nav::find(library_presets, decision->target_id);
        named != nullptr) {
      summary["preset_name"] = named->name;
    }
  }
  return summary;
}

}  // namespace

// Shared by preset_decision and prepare_preset. It settles the song, brings the navigation state
// up to the present context and generation, then picks the step and its pair half. The sent index
// and pair entries are recorded later by commit_preset, once the step has gone out.
Result<Controller::ChosenStep> Controller::choose_preset_step(const boost::json::value& request,
                                                              std::uint64_t generation) {
  Song requested = TRY(requested_song(data_.store, request));
  ChosenStep chosen{.song = std::move(requested), .decision = std::nullopt};
  // Refers to the song inside `chosen`, since `requested` has been moved from.
  const Song& song = chosen.song;
  if (data_.current != song.id) {
    return morvel_base::Error("Kies dit nummer eerst");
  }
  nav::State& state = runtime_.navigation;
  // The context is written out only when it moved: a copy of the whole preset library's text
  // would hold up the cue that waits for this step.
  if (!is_preset_context(state.context)) {
    // The state is without its context until rebind hands the text back, so no early return may
    // come between these lines.
    std::string context = std::move(state.context);
    write_preset_context(context);  // Into the former text's buffer, which is large enough.
    state.rebind(std::move(context), generation);
  } else if (generation != state.generation) {
    state.rebind(std::move(state.context), generation);
  }
  const std::vector<midi::Preset>& library_presets = kept_presets();
  const std::vector<std::string> step_list = nav::steps(song, library_presets);
  const Choice choice = TRY(choose_step(request, song, step_list, state, data_.trigger_settings));
  const Target target = TRY(pair_target(request, choice.preset, library_presets, state));
  // Both are set or neither is: pair_target either fills the target for a chosen preset or returns
  // an error.
  if (choice.preset.has_value() && target.preset.has_value()) {
    chosen.decision = nav::Decision{
        .index = choice.index,
        .song_id = song.id,
        .preset_id = *choice.preset,
        .target_id = *target.preset,
        .generation = generation,
        .paired_on = target.paired_on,
    };
  }
  return chosen;
}

// Chooses the step without building a plan. It can still rebind the navigation state, as
// prepare_preset does.
Result<std::optional<nav::Decision>> Controller::preset_decision(const boost::json::value& request,
                                                                 std::uint64_t generation) {
  ChosenStep chosen = TRY(choose_preset_step(request, generation));
  return std::move(chosen.decision);
}

Result<nav::Prepared> Controller::prepare_preset(const boost::json::value& request,
                                                 std::uint64_t generation) {
  ChosenStep chosen = TRY(choose_preset_step(request, generation));
  // A chosen step's target is always one of the song's presets or the partner of one.
  Song planned = std::move(chosen.song);
  // A view into the decision's own text, as is `only` below. The decision may therefore be moved
  // into `prepared` only after the plan is built.
  std::optional<std::string_view> target;
  if (chosen.decision.has_value()) {
    target = chosen.decision->target_id;
  }
  // The partner need not be in the song's list, so it is added to this copy for the plan; the
  // stored song stays as it is. For a song with a and b, where a's off half is c, the plan is
  // built from a, b, c with `only` set to c.
  if (target.has_value() && !lists(planned, *target)) {
    planned.presets.emplace_back(*target);
  }
  // Judged by the presence of the keys. A whole-song request leaves `only` empty even when
  // choose_step decided on the first step.
  const bool whole_song = !has_key(request, "direction") && !has_key(request, "preset_id") &&
                          !has_key(request, "pair_action");
  std::optional<std::string_view> only;
  if (!whole_song && target.has_value()) {
    only = *target;
  }
  const std::vector<midi::Preset>& library_presets = kept_presets();
  trigger::Plan plan =
      TRY(trigger::build(planned, library_presets, kept_devices(), data_.trigger_settings, only));
  nav::Prepared prepared{
      .plan = std::move(plan),
      .decision = std::move(chosen.decision),
      .summary = nullptr,
  };
  // Reads the decision from `prepared`, because the one in `chosen` has been moved away.
  prepared.summary = step_summary(prepared.decision, library_presets);
  return prepared;
}

// Records a sent step, after checking again everything the decision rested on, since the library
// or the current song may have changed after it was prepared. All checks come before the first
// write, so a false return leaves the state untouched.
bool Controller::commit_preset(const nav::Decision& decision) {
  nav::State& state = runtime_.navigation;
  if (data_.current != decision.song_id || state.generation != decision.generation) {
    return false;
  }
  // Catches a change of the song's preset list, the presets, the devices or the settings since the
  // state was last bound.
  if (!is_preset_context(state.context)) {
    return false;
  }
  const std::optional<Song> song = settled_song(data_.store, decision.song_id);
  if (!song.has_value()) {
    return false;
  }
  const std::vector<midi::Preset>& library_presets = kept_presets();
  const midi::Preset* record = nav::find(library_presets, decision.preset_id);
  if (record == nullptr || !lists(*song, record->id) || !record->trigger.active) {
    return false;
  }
  // The place must still hold the same preset, or the next previous/next step would count from the
  // wrong one.
  if (decision.index.has_value()) {
    const std::vector<std::string> step_list = nav::steps(*song, library_presets);
    if (*decision.index >= step_list.size() || step_list[*decision.index] != decision.preset_id) {
      return false;
    }
  }
  // Only an off step may send another id than the chosen one, and that id must still be the
  // partner.
  if (decision.paired_on == nav::PairedOn::Off) {
    const Result<std::optional<std::string_view>> partner = nav::paired(*record);
    if (!partner.has_value() || !partner.value().has_value() ||
        *partner.value() != decision.target_id) {
      return false;
    }
  } else if (decision.target_id != decision.preset_id) {
    return false;
  }
  // A preset outside the step list has no place, so the last sent position stands and
  // next/previous go on from there.
  if (decision.index.has_value()) {
    state.index = decision.index;
  }
  if (decision.paired_on != nav::PairedOn::None) {
    // Stored under the chosen id, where pair_target looks it up for "toggle".
    state.pairs[decision.preset_id] = decision.paired_on == nav::PairedOn::On;
  }
  return true;
}

// Reports without rebinding: if the generation or the context no longer matches, the page gets a
// null index and an empty pairs object, and the state stays as it is.
boost::json::value Controller::sent_preset_status(std::uint64_t generation) const {
  const nav::State& state = runtime_.navigation;
  // The cheap generation test goes first, so a mismatch skips comparing the long context text.
  const bool current = generation == state.generation && is_preset_context(state.context);
  boost::json::object pairs;
  if (current) {
    for (const auto& [preset_id, on] : state.pairs) {
      pairs.emplace(preset_id, on);
    }
  }
  boost::json::object status;
  status.emplace("index", current ? optional_index(state.index) : boost::json::value(nullptr));
  status.emplace("pairs", std::move(pairs));
  return boost::json::value(std::move(status));
}

}  // namespace morvel_show_core
