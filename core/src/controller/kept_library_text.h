// Where the controller keeps the text its saves write: with what else it derives from its
// library (state_snapshot.cpp), made on first use, so a save writes afresh only the items
// that changed since the last one.
#pragma once

#include <memory>

#include "core/src/controller.h"
#include "core/src/library_text.h"

namespace morvel_show_core {

LibraryText& kept_library_text(std::unique_ptr<StateCache, StateCacheDelete>& cache);

}  // namespace morvel_show_core
