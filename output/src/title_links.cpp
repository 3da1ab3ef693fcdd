#include "output/src/title_links.h"

#include <optional>

namespace morvel_output {

void SiblingTitleLinks::idle() {
  (void)mixer_.tick(false, std::nullopt, boost::json::value(nullptr));
  recorder_.tick(std::nullopt);
  // The pause holds no socket at all, the sample port's included; the choice is pushed
  // again at once when the pause ends.
  sample_source_.tick(std::nullopt);
}

boost::json::value SiblingTitleLinks::tick(const TitleChoice& choice) {
  boost::json::value status = mixer_.tick(choice.link_on, choice.title, choice.display);
  recorder_.tick(choice.recorder);
  sample_source_.tick(choice.sample_source);
  return status;
}

std::unique_ptr<TitleLinks> sibling_title_links() {
  return std::make_unique<SiblingTitleLinks>(local_song::Sender::from_environment(),
                                             recorder_song::Sender::from_environment(),
                                             recorder_song::SampleSourceSender::from_environment());
}

}  // namespace morvel_output
