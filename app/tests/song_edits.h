// A song edit as the page sends it through `show_api`: the song with the store's current heads
// of it, so that the edit follows what the library holds. Tests only.
#pragma once

#include <string>

#include <boost/json.hpp>

#include "app/src/app_runtime.h"
#include "core/src/records.h"

namespace morvel_setlist_app_lib::testing_support {

// The body of "song/edit" giving the song `id` the title `title`.
inline boost::json::value song_edit(const SharedController& controller, const std::string& id,
                                    const std::string& title) {
  boost::json::array heads;
  {
    auto held = controller->lock().value();
    for (const std::string& head : held->data().store.heads("song:" + id)) {
      heads.emplace_back(head);
    }
  }
  morvel_show_core::Song song;
  song.id = id;
  song.title = title;
  return boost::json::value({{"song", song.to_json()}, {"heads", heads}});
}

}  // namespace morvel_setlist_app_lib::testing_support
