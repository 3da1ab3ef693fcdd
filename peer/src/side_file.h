// The peer service's small side files beside peer.json (the band's sample-source choice, the
// member profile journal). A damaged side file never stops the service: its store starts
// empty and marked damaged, its load sentence shows in the status, and the file stays as it
// is until the store's next save, a forget or a new band sets it aside under a
// ".beschadigd-<uuid>.json" name.
#pragma once

#include <string_view>

namespace morvel_peer::side_file {

inline constexpr std::string_view kSampleSourceFile = "peer-sample-source.json";

}  // namespace morvel_peer::side_file
