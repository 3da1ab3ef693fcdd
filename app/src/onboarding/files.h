// Onboarding's own small files in the data folder: the member file onboarding-member.json
// (an approval applied to this device, for which member) and the onboarding log
// onboarding-logboek.json (the band's onboarding events a management device fetched), with
// their writers and readers, and the device-id check. Owns no state.
//
//   TRY(private_save(data_dir, kMemberFileName, {{"applied", true}, {"id", id}, {"member", m}}));
//   const std::optional<boost::json::value> member = TRY(member_for_check(data_dir));
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_setlist_app_lib::onboarding {

using morvel_base::Result;

inline constexpr std::string_view kMemberFileName = "onboarding-member.json";
inline constexpr std::string_view kLogFileName = "onboarding-logboek.json";
// The largest member file the checks of a join and a login read; a larger one reads as no
// JSON at all.
inline constexpr std::size_t kMaxMemberCheckBytes = 65'536;

// Replaces `name` in `data_dir` with the compact text of `value` (keys in ascending order),
// private, through the temporary file of the same name with the extension "tmp", flushed to
// disk before the rename. "Koppelstatus niet opgeslagen".
Result<void> private_save(const std::filesystem::path& data_dir, std::string_view name,
                          const boost::json::value& value);

// Done when `text` has 36 characters, "-" at 8, 13, 18 and 23 and hexadecimal digits of
// either case elsewhere; else "Toestel-ID ongeldig".
Result<void> uuid(std::string_view text);

// The member file as the checks of a join and a login see it: nullopt when it is missing or
// cannot be read; "Bestaande gebruiker niet leesbaar; niets vervangen" when it holds more than
// kMaxMemberCheckBytes or no JSON.
Result<std::optional<boost::json::value>> member_for_check(const std::filesystem::path& data_dir);

// How a size-limited read of the member file went.
struct MemberText {
  enum class Found { Missing, Unreadable, TooLarge, Read };
  Found found = Found::Missing;
  std::string text;
};
MemberText read_member(const std::filesystem::path& data_dir, std::size_t limit);

// `value` as JSON with two-space indents, members in their order, a line break after each
// element and none at the end.
std::string pretty_text(const boost::json::value& value);

// Replaces onboarding-logboek.json with pretty_text(events). "Logboek niet opgeslagen".
Result<void> save_log(const std::filesystem::path& data_dir, const std::string& text);

}  // namespace morvel_setlist_app_lib::onboarding
