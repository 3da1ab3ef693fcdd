// Conflict listing and resolution, and the library exchange actions. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {
namespace {
// Answers the conflict and exchange actions with one shared error; the bodies are ignored, and no
// store is read, merged or written.
morvel_base::Error unbuilt() { return morvel_base::Error("Onbekende diredadiactie"); }
}  // namespace

// Const like the lookup it declares, while resolve_conflict below is not, so only this one can be
// called on a const Controller.
Result<boost::json::value> Controller::conflict_versions(const boost::json::value&) const {
  return unbuilt();
}
Result<boost::json::value> Controller::resolve_conflict(const boost::json::value&) {
  return unbuilt();
}
Result<boost::json::value> Controller::sync_export(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::sync_export_text(const boost::json::value&) {
  return unbuilt();
}
Result<boost::json::value> Controller::sync_import(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::sync_import_text(const boost::json::value&) {
  return unbuilt();
}

}  // namespace morvel_show_core
