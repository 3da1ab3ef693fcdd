/*
 * Writes and reads onboarding's small JSON files in the data folder and checks the form of a
 * device id. Both writers replace a whole file atomically with private access and turn a failure
 * into a sentence of their own. Reading has two layers: read_member sorts the outcome into a found
 * state, and member_for_check decides which states stop its caller. The functions share no state,
 * so no order of calls is needed.
 */
#include "app/src/onboarding/files.h"

#include <cctype>
#include <system_error>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace files = morvel_base::files;
using morvel_base::Error;

// The cast is needed because std::isxdigit is undefined for a negative char, which a byte above
// 127 is where char is signed.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Each nesting level calls this with depth + 1, and the caller has already written the indent of
// the value's first line. At depth 0 members get 2 spaces and the closing bracket none; at depth 1
// that is 4 and 2. Scalars and empty containers skip both branches and stay on the current line.
void append_pretty(std::string& out, const bj::value& value, std::size_t depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (const bj::object* object = value.if_object(); object != nullptr && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const bj::key_value_pair& member : *object) {
      out += first ? "" : ",\n";
      first = false;
      out += inner;
      morvel_base::json::append_string(out, member.key());
      out += ": ";
      append_pretty(out, member.value(), depth + 1);
    }
    out += "\n" + outer + "}";
    return;
  }
  if (const bj::array* array = value.if_array(); array != nullptr && !array->empty()) {
    out += "[\n";
    bool first = true;
    for (const bj::value& element : *array) {
      out += first ? "" : ",\n";
      first = false;
      out += inner;
      append_pretty(out, element, depth + 1);
    }
    out += "\n" + outer + "]";
    return;
  }
  morvel_base::json::append_record(out, value);
}

}  // namespace

Result<void> private_save(const std::filesystem::path& data_dir, std::string_view name,
                          const bj::value& value) {
  const std::filesystem::path target = data_dir / name;
  std::filesystem::path temporary = target;
  temporary.replace_extension("tmp");
  // Flushed before the rename: a crash must never leave an empty member file, which would
  // read as a device with another identity.
  if (!files::write_atomically_via(target, temporary, morvel_base::json::canonical_text(value),
                                   files::Privacy::Private)
           .has_value()) {
    return Error("Koppelstatus niet opgeslagen");
  }
  return {};
}

Result<void> uuid(std::string_view text) {
  if (text.size() != 36) {
    return Error("Toestel-ID ongeldig");
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Each index has one accepted kind: index 8 must be "-", so a digit there fails, and a "-" at
    // index 9 fails as a non-hexadecimal character.
    if (hyphen ? text[i] != '-' : !hex_digit(text[i])) {
      return Error("Toestel-ID ongeldig");
    }
  }
  return {};
}

MemberText read_member(const std::filesystem::path& data_dir, std::size_t limit) {
  Result<std::optional<std::string>> read =
      files::read_file_if_exists(data_dir / kMemberFileName, limit);
  if (!read.has_value()) {
    // Only the size limit gets its own state; other read errors are folded into Unreadable, so the
    // cause is lost to callers.
    return MemberText{read.error() == files::kTooLarge ? MemberText::Found::TooLarge
                                                       : MemberText::Found::Unreadable,
                      {}};
  }
  if (!read->has_value()) {
    return MemberText{MemberText::Found::Missing, {}};
  }
  return MemberText{MemberText::Found::Read, std::move(**read)};
}

Result<std::optional<bj::value>> member_for_check(const std::filesystem::path& data_dir) {
  const Error unreadable("Bestaande gebruiker niet leesbaar; niets vervangen");
  MemberText member = read_member(data_dir, kMaxMemberCheckBytes);
  switch (member.found) {
    // Neither case gives a member to compare with, so the caller goes on as if no member were
    // recorded.
    case MemberText::Found::Missing:
    case MemberText::Found::Unreadable:
      return std::optional<bj::value>();
    case MemberText::Found::TooLarge:
      return unreadable;
    case MemberText::Found::Read:
      break;
  }
  // A file that was read but does not parse is refused rather than ignored, since it may name a
  // member that the caller would otherwise replace.
  Result<bj::value> value = morvel_base::json::parse(member.text, kMaxMemberCheckBytes);
  if (!value.has_value()) {
    return unreadable;
  }
  return std::optional<bj::value>(std::move(*value));
}

std::string pretty_text(const bj::value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

Result<void> save_log(const std::filesystem::path& data_dir, const std::string& text) {
  if (!files::write_atomically(data_dir / kLogFileName, text, files::Privacy::Private)
           .has_value()) {
    return Error("Logboek niet opgeslagen");
  }
  return {};
}

}  // namespace morvel_setlist_app_lib::onboarding
