// The controller's preset bookkeeping during a show: the position the page previews, the step
// the output engine really sent last and, per preset with an on/off partner, which side went
// out. Lives only in the running controller (never saved); the paired-preset lookup itself
// sits in midi.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/trigger.h"

namespace morvel_show_core::preset_navigation {

// Which side of an on/off pair a step planned: the preset itself, its partner, or none when
// the preset has no partner.
enum class PairedOn { None, On, Off };

struct State {
  // The position last chosen by "midi/navigate_preview"; none when nothing is previewed.
  std::optional<std::size_t> preview;
  // The step-list position of the last committed step that had one.
  std::optional<std::size_t> index;
  // The preset context and selection generation `index` and `pairs` belong to.
  std::string context;
  std::uint64_t generation = 0;
  // Per committed preset with a partner: true when the preset itself went out last.
  std::map<std::string, bool> pairs;

  // Forgets everything about the current song's presets: the previewed position, the last
  // sent step and the pairing choices. `context` and `generation` stay.
  void reset() {
    preview.reset();
    clear_sent();
  }
  // Forgets the last sent step and the pairing choices; the preview stays.
  void clear_sent() {
    index.reset();
    pairs.clear();
  }
  // Ties the bookkeeping to a new context or generation: what was sent before no longer
  // counts. The preview stays.
  void rebind(std::string new_context, std::uint64_t new_generation) {
    clear_sent();
    context = std::move(new_context);
    generation = new_generation;
  }
};

// What prepare_preset chose, handed back unchanged to commit_preset once the job was sent.
struct Decision {
  std::optional<std::size_t> index;
  std::string song_id;
  std::string preset_id;  // The preset navigated to, named, or taken as the first step.
  std::string target_id;  // `preset_id` itself or its on/off partner.
  std::uint64_t generation = 0;
  PairedOn paired_on = PairedOn::None;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// One prepared step: the plan to send, the decision to commit afterwards (none when no
// preset was chosen) and the summary {"index", "paired_on", "preset_id", "preset_name"}.
struct Prepared {
  trigger::Plan plan;
  std::optional<Decision> decision;
  boost::json::value summary;
};

// The first of `presets` whose id is `id` byte for byte; none when there is none.
const midi::Preset* find(std::span<const midi::Preset> presets, std::string_view id);

// The presets of `song` that a next/previous step can reach, as ids in song order (an id the
// song lists twice is there twice): those naming a preset that is active and pinned neither
// always, nor in breaks, nor in pauses. Positions count in this list.
std::vector<std::string> steps(const Song& song, std::span<const midi::Preset> presets);

}  // namespace morvel_show_core::preset_navigation
