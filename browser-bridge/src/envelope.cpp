/*
 * Converts the signed envelope between its JSON object and four plain texts, and builds the bytes
 * a signature covers; it looks at shape alone, not at sizes, certificates or signatures.
 */
#include "browser-bridge/src/envelope.h"

#include <utility>

#include "base/src/record.h"

namespace morvel_browser_bridge::envelope {
namespace {
// The position of each name is the index read() passes to text(), so reordering them here alone
// would swap the texts unnoticed.
constexpr std::string_view kFields[] = {"payload", "signature", "certificate", "intermediate"};
}  // namespace

std::optional<Texts> read(const boost::json::value& json) {
  if (!json.is_object()) {
    return std::nullopt;
  }
  const auto fields = morvel_base::record::Fields::read(json, kFields, {});
  if (!fields) {
    return std::nullopt;
  }
  auto payload = fields->text(0);
  auto signature = fields->text(1);
  auto certificate = fields->text(2);
  auto intermediate = fields->text(3);
  if (!payload || !signature || !certificate || !intermediate) {
    return std::nullopt;
  }
  return Texts{std::move(*payload), std::move(*signature), std::move(*certificate),
               std::move(*intermediate)};
}

boost::json::object write(std::string_view payload, std::string_view signature,
                          std::string_view certificate, std::string_view intermediate) {
  boost::json::object out;
  out.reserve(4);
  out["payload"] = payload;
  out["signature"] = signature;
  out["certificate"] = certificate;
  out["intermediate"] = intermediate;
  return out;
}

std::string signed_text(std::string_view label, std::string_view payload) {
  std::string text;
  text.reserve(label.size() + 1 + payload.size());
  // The NUL keeps label and payload apart: without it "ab" with "c" and "a" with "bc" would give
  // the same bytes.
  text.append(label).push_back('\0');
  text.append(payload);
  return text;
}

}  // namespace morvel_browser_bridge::envelope
