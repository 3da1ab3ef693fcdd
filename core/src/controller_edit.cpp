// The set and song editing actions. (Being written.)
#include "core/src/controller.h"

namespace morvel_show_core {
namespace {
// Answers the set and song editing actions with one shared error, without reading the request body
// or touching the controller's data.
morvel_base::Error unbuilt() { return morvel_base::Error("Onbekende diredadiactie"); }
}  // namespace

// The parameter is unnamed because the body is not used; the returned Error converts to the Result
// that callers expect, so they see an ordinary failed action.
Result<boost::json::value> Controller::set_plan(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::set_duration(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::set_save(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::set_select(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::set_delete(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::song_edit(const boost::json::value&) { return unbuilt(); }
Result<boost::json::value> Controller::song_presets(const boost::json::value&) { return unbuilt(); }

}  // namespace morvel_show_core
