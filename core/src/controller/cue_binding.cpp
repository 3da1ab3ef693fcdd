// The band's MIDI cue binding in the library record: read as a copy, replaced with a save.
#include <optional>
#include <utility>

#include "core/src/controller.h"
#include "core/src/cue_ownership.h"

namespace morvel_show_core {

std::optional<cue_ownership::Binding> Controller::cue_binding() const { return data_.cue_binding; }

Result<void> Controller::save_cue_binding(std::optional<cue_ownership::Binding> binding) {
  if (binding.has_value()) {
    TRY(binding->validate());
  }
  if (binding == data_.cue_binding) {
    return {};
  }
  std::optional<cue_ownership::Binding> previous =
      std::exchange(data_.cue_binding, std::move(binding));
  Result<void> saved = save();
  if (!saved.has_value()) {
    data_.cue_binding = std::move(previous);
  }
  return saved;
}

}  // namespace morvel_show_core
