// The song-title link to the band-mixer app Sorvane on this computer: one OSC message
// "/morvel/song" to 127.0.0.1 (port 17767) with the title and, once the app has acknowledged
// it, the song's display payload as JSON text, repeated once a second while nothing changes.
// The app's JSON acknowledgements say whether it is there and current; the link's state
// comes back from every tick as the status object the output service shows under
// "local_song". Owns its one non-blocking UDP socket, bound to 127.0.0.1 while the link runs.
//
//   local_song::Sender mixer = local_song::Sender::from_environment();
//   const boost::json::value status = mixer.tick(true, "Zoutelande", display);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "output/src/udp_socket.h"

namespace morvel_output::local_song {

inline constexpr std::string_view kProtocol = "morvel-local-song-1";
inline constexpr std::string_view kAddress = "/morvel/song";
inline constexpr std::int64_t kDisplayProtocol = 5;

inline constexpr std::string_view kTitleRefused = "Titel te lang voor Sorvane (maximaal 80 tekens)";
inline constexpr std::string_view kNoSocket = "Lokale nummerkoppeling kon niet starten";
inline constexpr std::string_view kOutdated =
    "Werk Sorvane en Diredadi bij voor de actuele nummerweergave";
inline constexpr std::string_view kTooLarge = "Lokaal nummerbericht te groot";
inline constexpr std::string_view kNotShared = "Sorvane-titel kon niet worden gedeeld";

// The largest datagram sent or accepted as an acknowledgement.
inline constexpr std::size_t kMaxDatagram = 16'384;

class Sender {
 public:
  // A sender to 127.0.0.1 at `port`; 0 keeps the link off. Nothing sent, no socket yet.
  explicit Sender(std::uint16_t port) : port_(port) {}
  // A sender to the app's port 17767, or in headless mode to MORVEL_LOCAL_TITLE_PORT
  // (sibling_port.h).
  static Sender from_environment();

  // One step of the link with the library's title-link switch, the title to announce (none
  // without a song) and that song's display payload (passed on unread). Off or port 0: the
  // socket closed and the link reset. Reads the waiting acknowledgements, sends when the
  // message changed or a second passed, and answers the status {"connected", "enabled",
  // "error", "state"} ("error" only where a message goes out). A display payload that cannot
  // be encoded does not hold the title back: the title goes alone and the status carries the
  // encoder's sentence. Never blocks.
  boost::json::value tick(bool link_on, const std::optional<std::string>& title,
                          const boost::json::value& display);

  std::uint16_t port() const { return port_; }

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Stamp {
    std::string text;  // The signature sent, or the title acknowledged.
    Instant at;
  };
  void reset();
  // Step 6: the acknowledgements waiting on the socket. A failure sentence when the app
  // answered with an outdated display protocol.
  std::optional<std::string> read_acks(const std::string& title, Instant now);
  boost::json::value report(const std::string& title, Instant now,
                            const std::optional<std::string>& failure) const;

  const std::uint16_t port_;
  std::optional<Stamp> last_sent_;
  std::optional<Stamp> acked_;
  std::optional<udp_socket::Socket> socket_;
  bool connected_ = false;
};

}  // namespace morvel_output::local_song
