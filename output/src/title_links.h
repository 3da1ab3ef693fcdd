// The three loopback links the local-title thread keeps to the sibling apps: the song title
// and display to the band-mixer app, the recorder payload to the recorder app, and the
// band-wide sample-source choice to the recorder's sample port. Owns the three senders and
// through them their sockets; used by the local-title thread alone.
//
//   std::unique_ptr<TitleLinks> links = std::make_unique<SiblingTitleLinks>(
//       local_song::Sender::from_environment(), recorder_song::Sender::from_environment(),
//       recorder_song::SampleSourceSender::from_environment());
#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "output/src/local_song.h"
#include "output/src/recorder_song.h"
#include "output/src/sample_port.h"
#include "output/src/worker_threads.h"

namespace morvel_output {

class SiblingTitleLinks final : public TitleLinks {
 public:
  SiblingTitleLinks(local_song::Sender mixer, recorder_song::Sender recorder,
                    recorder_song::SampleSourceSender sample_source)
      : mixer_(std::move(mixer)),
        recorder_(std::move(recorder)),
        sample_source_(std::move(sample_source)) {}

  // Each link with nothing to send: every socket closed, every link reset. The mixer's
  // status is dropped, so the service keeps showing the last active one.
  void idle() override;
  // The mixer link with the switch, title and display, then the recorder and the sample
  // source; answers the mixer link's status.
  boost::json::value tick(const TitleChoice& choice) override;

 private:
  local_song::Sender mixer_;
  recorder_song::Sender recorder_;
  recorder_song::SampleSourceSender sample_source_;
};

// The links on the sibling apps' own ports, or in headless mode on the test overrides.
std::unique_ptr<TitleLinks> sibling_title_links();

}  // namespace morvel_output
