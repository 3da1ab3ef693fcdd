/*
 * Tests saving devices and deleting devices and presets through the controller's api(), with put()
 * and conflict() writing states straight into the store. A body carries an id and the heads the
 * caller last saw; after the call the test reads the store's values back or compares the refusal
 * sentence. Heads must be read after the last write to a key, because older ones are refused as
 * stale. A deletion leaves an entry without a value under the key, and it is refused for as long
 * as a live record elsewhere still links to the item.
 */
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/body.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/sync.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing_support::kStale;

// Device and preset deletion share this sentence, so it does not tell which kind of link is in the
// way.
constexpr std::string_view kInUse =
    "Nog in gebruik. Verwijder eerst de koppelingen in nummers of presets.";
constexpr std::string_view kDevice = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kPreset = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kOther = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kSong = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kOtherActor = "55555555-5555-4555-8555-555555555555";

// The kind stands before the id, so a device and a preset could have the same UUID without sharing
// a key.
std::string device_key(std::string_view id) { return "device:" + std::string(id); }
std::string preset_key(std::string_view id) { return "preset:" + std::string(id); }

// The channel is a wide integer and goes in unchecked, so that the cases can send 0, 17 or 256.
// The id is fixed to kDevice; a test for another device overwrites that field afterwards.
bj::value save_body(std::string_view name, const std::set<std::string>& heads,
                    std::int64_t channel = 3) {
  return bj::object{{"id", kDevice},         {"name", name},    {"channel", channel},
                    {"numbering", "1..128"}, {"enabled", true}, {"heads", body::heads_json(heads)}};
}

// A delete body holds exactly these two keys. With one more, or without the heads, it is refused
// as "Verwijderkeuze ongeldig".
bj::value delete_body(std::string_view id, const std::set<std::string>& heads) {
  return bj::object{{"id", id}, {"heads", body::heads_json(heads)}};
}

// The default "Poort A" is not the id of a device record, so such a preset does not hold kDevice.
// Passing kDevice as step_device creates the link that blocks deletion.
midi::Preset preset_record(std::string_view id, std::string_view step_device = "Poort A") {
  midi::Preset preset;
  preset.id = std::string(id);
  preset.name = "Clean";
  midi::Step step;
  step.device = std::string(step_device);
  preset.steps.push_back(step);
  return preset;
}

class MidiManagement : public testing_support::LibraryTest {
 protected:
  MidiManagement() : LibraryTest(7) {}

  sync::Store& store() { return data().store; }
  // Gives the heads as they are now. A set kept in a variable goes out of date with the next write
  // to the key.
  std::set<std::string> heads(const std::string& key) { return store().heads(key); }

  // The single live head of `key`, read as a device record.
  midi::Device stored_device() {
    const auto values = store().values(device_key(kDevice));
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value.
    // Call this only while a live device is stored: without values at(0) throws, and after a
    // deletion there is no value to dereference.
    EXPECT_EQ(values.size(), 1u);
    const Result<midi::Device> device = midi::Device::from_json(*values.at(0)->value);
    EXPECT_TRUE(device.has_value());
    return *device;
  }

  // Reads the heads itself, so its request is current. An ASSERT that fails in here leaves only
  // this helper, and the calling test runs on.
  void expect_deleted(std::string_view action, const std::string& key, std::string_view id) {
    const Result<bj::value> answer = controller().api(action, delete_body(id, heads(key)));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_object());
    const auto values = store().values(key);
    ASSERT_EQ(values.size(), 1u);
    // The deletion is itself the one entry left. It has heads but no value, and a later save of
    // the same id must name those heads.
    EXPECT_FALSE(values.at(0)->value.has_value());
  }
};

TEST_F(MidiManagement, SavesANewDeviceAndEditsItKeepingPortAndOrigin) {
  // The blanks around the name are cut, so "  Helix " is stored as "Helix". A first save sends no
  // heads, as there are none yet.
  const Result<bj::value> created = controller().api("midi/device/save", save_body("  Helix ", {}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(created->is_object());
  midi::Device device = stored_device();
  EXPECT_EQ(device.name, "Helix");
  EXPECT_EQ(device.channel, 3);
  EXPECT_EQ(device.numbering, "1..128");
  // The save body may not contain a port, which counts as an extra key, so a new device begins
  // with an empty one.
  EXPECT_EQ(device.port, "");
  EXPECT_EQ(device.enabled, std::optional<bool>(true));
  EXPECT_FALSE(device.destination.has_value());

  // The page still holds the empty heads of before the first save.
  expect_refused("midi/device/save", save_body("Helix", {}), kStale);

  // Fields that the save bodies here do not send are put in directly. The edit that follows has to
  // carry them over from the stored record and not reset them.
  device.port = "USB 1";
  device.source_id = "bh-17";
  device.source_fields["morvel.guitar.v1"] = "ja";
  put(device_key(kDevice), device.to_json());

  // The heads are read after put(), which replaced the one left by the first save. Channel 16 is
  // the highest accepted; 17 is refused in the table of bad requests.
  bj::value edit = save_body("Helix Floor", heads(device_key(kDevice)), 16);
  edit.as_object()["enabled"] = false;
  edit.as_object()["destination"] =
      bj::object{{"id", kOther}, {"name", "Netwerk"}, {"transport", "rtp_midi"}};
  const Result<bj::value> edited = controller().api("midi/device/save", edit);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  const midi::Device after = stored_device();
  EXPECT_EQ(after.name, "Helix Floor");
  EXPECT_EQ(after.channel, 16);
  EXPECT_EQ(after.enabled, std::optional<bool>(false));
  ASSERT_TRUE(after.destination.has_value());
  EXPECT_EQ(after.destination->name, "Netwerk");
  EXPECT_EQ(after.port, "USB 1");
  EXPECT_EQ(after.source_id, std::optional<std::string>("bh-17"));
  EXPECT_EQ(after.source_fields, device.source_fields);

  // The change reached the file.
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  // A second controller opened on the same path must give the same text for the whole library, not
  // just for the device.
  EXPECT_EQ(reopened->data().to_text(), controller().data().to_text());
}

TEST_F(MidiManagement, SavingOverADeletedDeviceStartsAFreshRecord) {
  midi::Device old;
  old.id = std::string(kDevice);
  old.name = "Oud";
  old.numbering = "0..127";
  old.port = "USB 9";
  put(device_key(kDevice), old.to_json());
  // Writing nullopt deletes the record but leaves the key with heads, which the next save has to
  // send.
  put(device_key(kDevice), std::nullopt);
  // Unlike an edit of a live device, this save takes nothing over from the earlier record, so "USB
  // 9" must be gone.
  const Result<bj::value> saved =
      controller().api("midi/device/save", save_body("Nieuw", heads(device_key(kDevice))));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(stored_device().port, "");
  EXPECT_EQ(stored_device().name, "Nieuw");
}

TEST_F(MidiManagement, RefusesEachBadRequestWithItsSentenceAndChangesNothing) {
  // A live preset lets the stale-heads case get past the check for a missing item and fail on its
  // empty heads alone.
  put(preset_key(kPreset), preset_record(kPreset).to_json());
  bj::value extra_key = save_body("Helix", {});
  extra_key.as_object()["port"] = "USB 1";
  bj::value float_channel = save_body("Helix", {});
  float_channel.as_object()["channel"] = 3.0;
  bj::value bad_id = save_body("Helix", {});
  bad_id.as_object()["id"] = "geen-uuid";
  bj::value bad_numbering = save_body("Helix", {});
  bad_numbering.as_object()["numbering"] = "1..127";
  // Sends current heads, so that the extra key is the only thing wrong with this body.
  bj::value delete_extra = delete_body(kPreset, heads(preset_key(kPreset)));
  delete_extra.as_object()["force"] = true;

  struct Case {
    std::string_view name, action;
    bj::value body;
    std::string_view sentence;
  };
  // The channel is judged in two stages. 256 and 3.0 already fail when the fields are read, with
  // "Apparaatvelden ongeldig"; 0 and 17 are read but fail as a device record, with "MIDI-apparaat
  // ongeldig". The nullptr body stands for JSON null.
  const Case cases[] = {
      {"unknown device verb", "midi/device/rename", save_body("Helix", {}),
       "Onbekende MIDI-beheeractie"},
      {"extra key", "midi/device/save", extra_key, "Apparaatvelden ongeldig"},
      {"channel 256", "midi/device/save", save_body("Helix", {}, 256), "Apparaatvelden ongeldig"},
      {"channel as float", "midi/device/save", float_channel, "Apparaatvelden ongeldig"},
      {"no body", "midi/device/save", nullptr, "Apparaatvelden ongeldig"},
      {"blank name", "midi/device/save", save_body(" \t ", {}), "Geef het apparaat een naam"},
      {"channel 0", "midi/device/save", save_body("Helix", {}, 0), "MIDI-apparaat ongeldig"},
      {"channel 17", "midi/device/save", save_body("Helix", {}, 17), "MIDI-apparaat ongeldig"},
      {"id no uuid", "midi/device/save", bad_id, "MIDI-apparaat ongeldig"},
      {"numbering", "midi/device/save", bad_numbering, "MIDI-apparaat ongeldig"},
      {"delete extra key", "midi/preset/delete", delete_extra, "Verwijderkeuze ongeldig"},
      {"delete heads missing", "midi/device/delete", bj::object{{"id", kDevice}},
       "Verwijderkeuze ongeldig"},
      {"delete id no uuid", "midi/preset/delete", delete_body("preset-1", {}),
       "Identiteit ongeldig"},
      {"delete missing device", "midi/device/delete", delete_body(kDevice, {}),
       "Item ontbreekt of heeft een conflict"},
      {"delete missing preset", "midi/preset/delete", delete_body(kOther, {}),
       "Item ontbreekt of heeft een conflict"},
      {"delete stale heads", "midi/preset/delete", delete_body(kPreset, {}), kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.action, c.body, c.sentence);
  }
}

TEST_F(MidiManagement, RefusesItemsInConflictOrUnreadable) {
  midi::Device device;
  device.id = std::string(kDevice);
  device.name = "Helix";
  device.numbering = "0..127";
  // Differs from the device in its name alone, which is enough to give the two sides of a conflict
  // different content.
  bj::value renamed = device.to_json();
  renamed.as_object()["name"] = "Helix 2";
  put(device_key(kDevice), device.to_json());
  // From here the key holds competing values. Save and delete are both refused although their
  // bodies name the current heads, each with its own sentence.
  conflict(device_key(kDevice), device.to_json(), renamed, kOtherActor);
  expect_refused("midi/device/save", save_body("Helix", heads(device_key(kDevice))),
                 "Los eerst het apparaatconflict op");
  expect_refused("midi/device/delete", delete_body(kDevice, heads(device_key(kDevice))),
                 "Item ontbreekt of heeft een conflict");

  // This object lacks a device's fields and has an unknown key, so it cannot be read as a device.
  // Saving over it is refused instead of silently replacing it.
  put(device_key(kOther), bj::object{{"id", kOther}, {"kleur", "rood"}});
  bj::value other = save_body("Helix", heads(device_key(kOther)));
  other.as_object()["id"] = kOther;
  expect_refused("midi/device/save", other, "Apparaat ongeldig");

  put(preset_key(kPreset), preset_record(kPreset).to_json());
  // The delete request below names the heads of this deletion. They are current, but no live value
  // is left, so the item counts as missing.
  put(preset_key(kPreset), std::nullopt);
  expect_refused("midi/preset/delete", delete_body(kPreset, heads(preset_key(kPreset))),
                 "Item ontbreekt of heeft een conflict");
}

TEST_F(MidiManagement, PresetInUseBySongOrPresetIsKeptUntilTheLinksAreGone) {
  put(preset_key(kPreset), preset_record(kPreset).to_json());
  // A preset naming itself as partner and attachment is no reference.
  midi::Preset self = preset_record(kPreset);
  self.source_fields["morvel.paired_preset"] = std::string(kPreset);
  self.trigger.attached = {std::string(kPreset)};
  // These links to itself stay stored until the end, so the final deletion shows that they do not
  // hold the preset.
  put(preset_key(kPreset), self.to_json());

  Song song;
  song.id = std::string(kSong);
  song.title = "Zoutelande";
  // The preset stands second in the list, so a check of the first entry alone would miss it.
  song.presets = {std::string(kOther), std::string(kPreset)};
  put("song:" + std::string(kSong), song.to_json());
  expect_refused("midi/preset/delete", delete_body(kPreset, heads(preset_key(kPreset))), kInUse);
  // With the song's link gone, the next refusals can only come from the other preset.
  song.presets = {std::string(kOther)};
  put("song:" + std::string(kSong), song.to_json());

  // The pairing is the only link here: the attachments are empty and the step names "Poort A".
  midi::Preset paired = preset_record(kOther);
  paired.source_fields["morvel.paired_preset"] = std::string(kPreset);
  put(preset_key(kOther), paired.to_json());
  expect_refused("midi/preset/delete", delete_body(kPreset, heads(preset_key(kPreset))), kInUse);

  // Built afresh, so the attachment takes the place of the pairing and each kind of link is shown
  // to block on its own.
  midi::Preset attaching = preset_record(kOther);
  attaching.trigger.attached = {std::string(kPreset)};
  put(preset_key(kOther), attaching.to_json());
  expect_refused("midi/preset/delete", delete_body(kPreset, heads(preset_key(kPreset))), kInUse);

  // Only a live head counts: a deleted song or preset no longer holds the preset.
  put(preset_key(kOther), std::nullopt);
  expect_deleted("midi/preset/delete", preset_key(kPreset), kPreset);
}

TEST_F(MidiManagement, DeviceInUseByAPresetIsKeptUntilTheLinksAreGone) {
  ASSERT_TRUE(controller().api("midi/device/save", save_body("Helix", {})).has_value());
  // A song naming the device is not looked at; only presets send to devices.
  put("song:" + std::string(kSong), bj::object{{"id", kSong}, {"presets", bj::array{kDevice}}});

  // The first kind of link: a step that sends to the device.
  put(preset_key(kPreset), preset_record(kPreset, kDevice).to_json());
  expect_refused("midi/device/delete", delete_body(kDevice, heads(device_key(kDevice))), kInUse);

  // The step is back on "Poort A", which leaves the OSC message as the only link to the device. It
  // blocks deletion just as a step does.
  midi::Preset osc = preset_record(kPreset);
  trigger::Osc message;
  message.device = std::string(kDevice);
  message.address = "/scene";
  osc.trigger.osc = {message};
  put(preset_key(kPreset), osc.to_json());
  expect_refused("midi/device/delete", delete_body(kDevice, heads(device_key(kDevice))), kInUse);

  // One head of a preset in conflict still using the device is enough.
  conflict(preset_key(kPreset), preset_record(kPreset).to_json(),
           preset_record(kPreset, kDevice).to_json(), kOtherActor);
  expect_refused("midi/device/delete", delete_body(kDevice, heads(device_key(kDevice))), kInUse);
  // A plain write settles the conflict with a preset that does not name the device, so nothing
  // readable holds it any more.
  put(preset_key(kPreset), preset_record(kPreset).to_json());

  // This record cannot be read as a preset, so it cannot be checked for links to the device. The
  // deletion stops with the reading error instead of passing over it.
  put(preset_key(kOther), bj::object{{"id", kOther}, {"stappen", bj::array{}}});
  expect_refused("midi/device/delete", delete_body(kDevice, heads(device_key(kDevice))),
                 "Preset ongeldig");
  // A deleted entry has no value to read, so it no longer stands in the way.
  put(preset_key(kOther), std::nullopt);

  expect_deleted("midi/device/delete", device_key(kDevice), kDevice);
}

TEST_F(MidiManagement, FailingSaveLeavesTheLibraryAsItWas) {
  ASSERT_TRUE(controller().api("midi/device/save", save_body("Helix", {})).has_value());
  put(preset_key(kPreset), preset_record(kPreset).to_json());
  // A folder where the file should be: the rename over it fails.
  fs::remove(path_);
  fs::create_directories(path_ / "in-de-weg");
  // Kept for two uses: the save that fails and the retry at the end, which works only if the
  // failure left the heads as they were.
  const std::set<std::string> device_heads = heads(device_key(kDevice));
  const std::string before = controller().data().to_text();

  const Result<bj::value> saved =
      controller().api("midi/device/save", save_body("Anders", device_heads));
  ASSERT_FALSE(saved.has_value());
  // The text of the whole library must match, so the edit has to be taken back in full and not
  // only the device's name.
  EXPECT_EQ(controller().data().to_text(), before);
  // The same for a deletion: its heads are current and nothing links to the preset, so the blocked
  // path is the only cause of failure.
  const Result<bj::value> deleted =
      controller().api("midi/preset/delete", delete_body(kPreset, heads(preset_key(kPreset))));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(controller().data().to_text(), before);

  // Once the way is clear the same heads are still current.
  fs::remove_all(path_);
  const Result<bj::value> retried =
      controller().api("midi/device/save", save_body("Anders", device_heads));
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(stored_device().name, "Anders");
}

}  // namespace
}  // namespace morvel_show_core
