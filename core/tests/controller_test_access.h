// What tests may reach inside a controller beyond its public surface: the runtime state of
// this run, and the root record for a library state no action can make (e.g. two heads).
#pragma once

#include "core/src/controller.h"
#include "core/src/data.h"

namespace morvel_show_core {

struct ControllerTestAccess {
  static Runtime& runtime(Controller& controller) { return controller.runtime_; }
  static const Runtime& runtime(const Controller& controller) { return controller.runtime_; }
  static Data& data(Controller& controller) { return controller.data_; }
};

}  // namespace morvel_show_core
