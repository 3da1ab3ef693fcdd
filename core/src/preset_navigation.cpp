/*
 * Builds a song's stage steps by looking up each of its preset ids and filtering on the trigger
 * options.
 */
#include "core/src/preset_navigation.h"

namespace morvel_show_core::preset_navigation {

// The result points into the caller's storage; the first of equal ids wins.
const midi::Preset* find(std::span<const midi::Preset> presets, std::string_view id) {
  for (const midi::Preset& preset : presets) {
    if (preset.id == id) {
      return &preset;
    }
  }
  return nullptr;
}

std::vector<std::string> steps(const Song& song, std::span<const midi::Preset> presets) {
  std::vector<std::string> list;
  for (const std::string& id : song.presets) {
    const midi::Preset* preset = find(presets, id);
    // An unknown id is skipped without an error, so step positions can differ from those in
    // song.presets.
    if (preset == nullptr) {
      continue;
    }
    const trigger::PresetOptions& options = preset->trigger;
    // Pinned presets are sent on their own occasions, never as a stage step.
    if (options.active && !options.pinned && !options.pinned_breaks && !options.pinned_pauses) {
      list.push_back(id);
    }
  }
  return list;
}

}  // namespace morvel_show_core::preset_navigation
