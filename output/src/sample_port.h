// The recorder app's sample port on this computer: JSON requests and answers labelled
// "morvel-usb-sample-1" over UDP on 127.0.0.1 (port 17776). SampleSourceSender pushes the
// band-wide sample-source choice there whenever it changes and once a second; request() asks
// one question (status, play, stop of a USB sample) and waits up to 900 ms for its one answer,
// never asking twice. The sender owns one non-blocking socket while it has a choice to push;
// each request has a socket of its own for its one call.
//
//   recorder_song::SampleSourceSender source =
//   recorder_song::SampleSourceSender::from_environment();
//   source.tick(peer.recorder_sample_source());
//   const boost::json::value status =
//       TRY(samples::request(kRecorderSamplePort, boost::json::object{{"action", "status"}}));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "output/src/udp_socket.h"

namespace morvel_output {

namespace samples {

inline constexpr std::string_view kProtocol = "morvel-usb-sample-1";

inline constexpr std::string_view kNoLocalSocket = "Lokale sampleverbinding niet beschikbaar";
inline constexpr std::string_view kNoTimeout = "Sampleverbinding niet beschikbaar";
inline constexpr std::string_view kNoRecorder = "Open MORVEL Recorder op dit toestel";
inline constexpr std::string_view kNoAnswer =
    "Open MORVEL Recorder op dit toestel; sampleopdracht niet herhaald";
inline constexpr std::string_view kStrangeSender = "Onverwacht sampleantwoord; niet herhaald";
inline constexpr std::string_view kNotJson = "Sampleantwoord ongeldig; niet herhaald";
inline constexpr std::string_view kOtherRequest = "Sampleantwoord hoort bij een andere opdracht";

inline constexpr auto kAnswerWithin = std::chrono::milliseconds(900);
inline constexpr std::size_t kMaxAnswer = 16'384;

// Sends `request` (its "action" and further keys; "protocol" and a fresh "id" are set here,
// replacing any given) once to 127.0.0.1 at `port` and reads exactly one datagram back within
// 900 ms: its "value" (null when missing), its "error" text as the refusal, or one of the
// sentences above. A stray datagram that comes first fails the request; nothing is repeated.
// Thread-safe: every call has its own socket.
morvel_base::Result<boost::json::value> request(std::uint16_t port, boost::json::object request);

}  // namespace samples

namespace recorder_song {

class SampleSourceSender {
 public:
  // A pusher to 127.0.0.1 at `port`; 0 keeps it off. Nothing pushed, no socket yet.
  explicit SampleSourceSender(std::uint16_t port) : port_(port) {}
  // A pusher to the recorder's sample port 17776, or in headless mode to
  // MORVEL_RECORDER_SAMPLE_PORT (sibling_link.h).
  static SampleSourceSender from_environment();

  // Pushes {"action": "source", "id", "protocol", "source": `choice`} when the choice differs
  // from the last one pushed or a second passed since, each push with a fresh id, after
  // throwing away up to four waiting answers. No choice, or port 0: the socket closed and the
  // last push forgotten. A request over 1,024 bytes is never pushed; a failed bind or send is
  // tried again at the next call. Never blocks.
  void tick(const std::optional<boost::json::value>& choice);

  std::uint16_t port() const { return port_; }

 private:
  const std::uint16_t port_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_sent_;
  std::optional<udp_socket::Socket> socket_;
  bool drain_ = false;  // The socket is non-blocking, so waiting answers can be read away.
};

}  // namespace recorder_song

}  // namespace morvel_output
