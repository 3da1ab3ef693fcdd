/*
 * Checks a device's three descriptive texts and converts them to and from JSON. Reading and
 * checking are separate steps: from_json accepts texts of any length, so validate has to follow
 * before the limits hold. The free function value adds the actor id to the same three texts and
 * checks nothing.
 */
#include "core/src/device_identity.h"

#include <boost/json/object.hpp>

#include "base/src/record.h"
#include "base/src/text.h"

namespace morvel_show_core::device_identity {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;

constexpr std::string_view kFields[] = {"name", "platform", "model"};
enum Field : std::size_t { kName, kPlatform, kModel };

}  // namespace

Result<void> Identity::validate() const {
  const bool utf8 = text::is_utf8(name) && text::is_utf8(platform) && text::is_utf8(model);
  // Characters are counted only once all three texts are known to be UTF-8. The limits are in
  // Unicode scalar values, not bytes: a name of 40 times "é" takes 80 bytes and passes.
  const bool lengths_fit = utf8 && text::scalar_count(name) <= kMaxName &&
                           text::scalar_count(platform) <= kMaxPlatform &&
                           text::scalar_count(model) <= kMaxModel;
  if (!lengths_fit || text::has_control(name) || text::has_control(platform) ||
      text::has_control(model)) {
    return morvel_base::Error(kInvalidIdentity);
  }
  return {};
}

bj::value Identity::to_json() const {
  bj::object object;
  object.reserve(3);
  object.emplace("name", name);
  object.emplace("platform", platform);
  object.emplace("model", model);
  return object;
}

Result<Identity> Identity::from_json(const bj::value& json) {
  // A shorter array fills the fields from the front: one text sets the name and leaves platform
  // and model empty.
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Identity identity;
  identity.name = TRY(fields.text_or(kName, ""));
  identity.platform = TRY(fields.text_or(kPlatform, ""));
  identity.model = TRY(fields.text_or(kModel, ""));
  return identity;
}

bj::value value(std::string_view actor, const Identity& identity) {
  bj::object object;
  object.reserve(4);
  object.emplace("id", actor);
  object.emplace("name", identity.name);
  object.emplace("platform", identity.platform);
  object.emplace("model", identity.model);
  return object;
}

}  // namespace morvel_show_core::device_identity
