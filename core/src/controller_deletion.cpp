// Song deletion with preview. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {

Result<boost::json::value> Controller::song_management(std::string_view,
                                                       const boost::json::value&) {
  return morvel_base::Error("Onbekende diredadiactie");
}

}  // namespace morvel_show_core
