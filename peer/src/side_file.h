// The peer service's small side files beside peer.json (the band's sample-source choice):
// whether each can be used at start, and the set-aside of a damaged one before the store that
// owns it writes it again. A damaged side file never stops the service: its store is marked
// unusable and the sentence shows in the status. Owns no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace morvel_peer::side_file {

using morvel_base::Result;

struct Kind {
  std::string_view file_name;  // Beside peer.json.
  std::size_t max_bytes;       // Read no further.
  std::string_view damaged;    // The sentence of a file that cannot be used.
};

inline constexpr Kind kSampleSource{"peer-sample-source.json", 8192,
                                    "Samplebronkeuze beschadigd; origineel bewaard"};
inline constexpr Kind kAll[] = {kSampleSource};

// The state of one side file at start.
struct Checked {
  std::filesystem::path path;
  bool usable = true;   // Missing, or one JSON object within its size.
  std::string problem;  // The kind's sentence when not usable.
};

// Checks the file of `kind` beside `settings_path` without changing it.
Checked check(const std::filesystem::path& settings_path, const Kind& kind);

// Moves an unusable file aside as "<stem>.beschadigd-<new uuid>.json" (mode 0600), so that its
// store can save afresh; "Oude netwerkgegevens konden niet worden bewaard" when it cannot.
Result<void> set_aside(const Checked& checked);

}  // namespace morvel_peer::side_file
