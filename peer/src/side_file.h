// The peer service's small side files beside peer.json (the band's sample-source choice, the
// member profile journal). A damaged side file never stops the service: its store is marked
// unusable, the file stays as it is, and the sentence shows in the status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvel_peer::side_file {

struct Kind {
  std::string_view file_name;  // Beside peer.json.
  std::size_t max_bytes;       // Read no further.
  std::string_view damaged;    // The sentence of a file that cannot be used.
};

inline constexpr Kind kSampleSource{"peer-sample-source.json", 8192,
                                    "Samplebronkeuze beschadigd; origineel bewaard"};

// The state of one side file at start.
struct Checked {
  std::filesystem::path path;
  bool usable = true;   // Missing, or one JSON object within its size.
  std::string problem;  // The kind's sentence when not usable.
};

}  // namespace morvel_peer::side_file
