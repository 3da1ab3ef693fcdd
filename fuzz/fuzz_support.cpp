/*
 * Gives the fuzz targets a disposable library on disk and turns broken properties into an aborted
 * run. A library is built by writing fresh data to a scratch folder and opening a controller on
 * it, under a fixed clock and seed. Each checked action is bracketed by snapshots of the file
 * bytes, the in-memory state and the folder contents, so a refusal is compared with what was there
 * before. An accepted change is instead compared with the file, then with a second controller
 * opened on the same path. Failed checks go through one reporting function that does not return,
 * so later code may dereference what it has just required.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/src/json.h"

namespace morvel_fuzz {
namespace {

namespace bj = boost::json;
using morvel_show_core::Controller;
using morvel_show_core::Data;

constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1'714'564'800)};

// An excerpt of `text` for a report: at most 300 bytes, bytes outside printable ASCII as \xNN.
std::string excerpt(std::string_view text) {
  // The limit counts input bytes, not output: 300 unprintable bytes become 1200 characters, since
  // each is written as four.
  constexpr std::size_t kMax = 300;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMax; ++i) {
    // A plain char may be signed, so without this cast byte 0xff could be passed on as a negative
    // int and print as ffffffff.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      // Four visible characters and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  if (text.size() > kMax) {
    out += "...";
  }
  return out;
}

// A multi-byte UTF-8 sequence as its lead byte announces it.
struct Sequence {
  std::size_t length;
  unsigned char lead_bits;  // The scalar's bits in the lead byte.
  char32_t lowest;          // Anything below is an overlong form.
};

// Nothing for a byte that leads no sequence: a continuation byte, the overlong leads C0 and
// C1, and F5 and above (beyond U+10FFFF).
std::optional<Sequence> sequence_of(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) {
    return Sequence{2, 0x1f, 0x80};
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    return Sequence{3, 0x0f, 0x800};
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    return Sequence{4, 0x07, 0x10000};
  }
  return std::nullopt;
}

// Absent becomes null while an empty string stays "", so a state comparison tells the two apart.
bj::value optional_text(const std::optional<std::string>& text) {
  return text.has_value() ? bj::value(bj::string(*text)) : bj::value(nullptr);
}

// Subfolders count as well as files. A folder that cannot be opened yields an empty iteration, and
// so 0, instead of an exception.
std::size_t stray_files_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().filename() != "library.json") {
      ++count;
    }
  }
  return count;
}

}  // namespace

void require(bool condition, std::string_view what) { require(condition, what, {}); }

void require(bool condition, std::string_view what, std::string_view detail) {
  if (condition) {
    return;
  }
  // A string_view need not end in a null, so the length is passed along as the precision.
  std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const std::string shown = excerpt(detail);
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  // Aborting runs no destructors, so the scratch folder of a failing input stays on disk.
  std::abort();
}

bool well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::optional<Sequence> sequence = sequence_of(lead);
    // Since i is below the size here, the subtraction cannot wrap, and it proves that text[i + k]
    // below stays in range.
    if (!sequence.has_value() || text.size() - i < sequence->length) {
      return false;
    }
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, then 0x82, then
    // 0x20AC.
    char32_t scalar = lead & sequence->lead_bits;
    for (std::size_t k = 1; k < sequence->length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      scalar = (scalar << 6) | (next & 0x3f);
    }
    // The lead byte alone cannot rule these out: E0 80 AF decodes to 0x2F, below 0x800; ED A0 80
    // to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (scalar < sequence->lowest || scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) {
      return false;
    }
    i += sequence->length;
  }
  return true;
}

bool well_formed_utf8(const bj::value& value) {
  if (const bj::string* text = value.if_string()) {
    return well_formed_utf8(std::string_view(*text));
  }
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& element : *array) {
      if (!well_formed_utf8(element)) {
        return false;
      }
    }
  }
  if (const bj::object* object = value.if_object()) {
    for (const bj::key_value_pair& member : *object) {
      if (!well_formed_utf8(std::string_view(member.key())) || !well_formed_utf8(member.value())) {
        return false;
      }
    }
  }
  // Numbers, booleans and null hold no text and pass, as do empty arrays and objects.
  return true;
}

// An empty file gives an empty string, not nothing, so comparing two results also notices a file
// that appeared or vanished.
std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  require(static_cast<bool>(out), "the scratch library file could not be written");
}

// The before-and-after and reopening checks see only what is put in here; a field of Data left out
// could change without any of them noticing.
bj::value state_of(const Data& data) {
  bj::object state;
  state["identity"] = data.identity.to_json();
  state["scopes"] = data.scopes.to_json();
  state["cue_binding"] = data.cue_binding.has_value() ? data.cue_binding->to_json() : nullptr;
  state["local_title_link"] =
      data.local_title_link.has_value() ? bj::value(*data.local_title_link) : nullptr;
  state["actor"] = data.actor;
  state["store"] = data.store.to_json();
  state["current"] = optional_text(data.current);
  state["active_set"] = optional_text(data.active_set);
  bj::array rehearsals;
  for (const auto& rehearsal : data.rehearsals) {
    rehearsals.push_back(rehearsal.to_json());
  }
  state["rehearsals"] = std::move(rehearsals);
  state["current_index"] =
      data.current_index.has_value() ? bj::value(*data.current_index) : nullptr;
  state["trigger_settings"] = data.trigger_settings.to_json();
  state["device_controls"] = data.device_controls.to_json();
  state["profile_provenance"] = optional_text(data.profile_provenance);
  state["agenda_feed_url"] = optional_text(data.agenda_feed_url);
  state["agenda_refreshed_at"] = optional_text(data.agenda_refreshed_at);
  state["online_agenda"] = data.online_agenda.has_value() ? data.online_agenda->to_json() : nullptr;
  return state;
}

Scratch::Scratch() {
  // mkdtemp overwrites the six X characters in place with the name it chose, so the pattern has to
  // be a modifiable string and is read back afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "morvel-fuzz-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "no scratch folder could be made");
  folder_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor; the failure is
  // ignored.
  std::filesystem::remove_all(folder_, ec);
}

std::size_t Scratch::stray_files() const { return stray_files_in(folder_); }

FixedWorld::FixedWorld(std::uint64_t seed) : clock_(kNow), random_(seed) {}

// The world is declared first, so the clock and seed are in force before fresh data is made.
// Destruction runs in reverse: the controller goes before its folder, and the folder before the
// world.
Library::Library(std::uint64_t seed) : world_(seed) {
  put_file(scratch_.library_file(), Controller::fresh_data().to_text());
  morvel_base::Result<Controller> opened = Controller::create(scratch_.library_file());
  require(opened.has_value(), "a fresh library does not open");
  controller_.emplace(std::move(opened).value());
}

// The bytes are read before the second controller exists, so a rewrite during opening shows up as
// a difference. Saving through that controller must also leave them alone, so the caller's
// controller still matches its file afterwards.
void require_reopens_same(const Controller& controller) {
  const std::optional<std::string> saved = file_bytes(controller.path());
  require(saved.has_value(), "the library file is missing");
  morvel_base::Result<Controller> reopened = Controller::create(controller.path());
  require(reopened.has_value(), "what was saved does not open again", outcome(reopened));
  require(morvel_base::json::equal(state_of(reopened->data()), state_of(controller.data())),
          "the library reads back to another state", *saved);
  require(file_bytes(controller.path()) == saved, "opening the saved library rewrote it");
  require(reopened->save().has_value(), "the reopened library does not save");
  require(file_bytes(controller.path()) == saved, "saving the reopened library changed it");
}

morvel_base::Result<bj::value> check_action(Controller& controller, std::string_view action,
                                            const bj::value& body) {
  // All three snapshots must precede the call, as the action may alter the controller and its
  // folder.
  const std::optional<std::string> before = file_bytes(controller.path());
  const bj::value state_before = state_of(controller.data());
  const std::size_t strays_before = stray_files_in(controller.path().parent_path());
  morvel_base::Result<bj::value> answer = controller.api(action, body);
  // Checked for accepted and refused actions alike, against the earlier count and not zero, so
  // files already there are tolerated.
  require(stray_files_in(controller.path().parent_path()) == strays_before,
          "an action left a file beside the library", action);
  if (!answer.has_value()) {
    require(file_bytes(controller.path()) == before, "a refused action changed the library file",
            answer.error());
    require(morvel_base::json::equal(state_of(controller.data()), state_before),
            "a refused action changed the library in memory", answer.error());
    return answer;
  }
  const bj::value state = state_of(controller.data());
  require(well_formed_utf8(state), "an accepted action holds text that is not UTF-8",
          morvel_base::json::canonical_text(state));
  // A missing file compares unequal to any text, so this also catches an accepted action that left
  // no file.
  require(file_bytes(controller.path()) == controller.data().to_text(),
          "the library file is not what the library holds", action);
  require_reopens_same(controller);
  return answer;
}

}  // namespace morvel_fuzz
