// The peer service's small side files beside peer.json (the band's sample-source choice, the
// member profile journal). A damaged side file never stops the service: its store is marked
// unusable, the file stays as it is, and the sentence shows in the status.
#pragma once

#include <string_view>

namespace morvel_peer::side_file {

inline constexpr std::string_view kSampleSourceFile = "peer-sample-source.json";
inline constexpr std::string_view kSampleSourceDamaged =
    "Samplebronkeuze beschadigd; origineel bewaard";

}  // namespace morvel_peer::side_file
