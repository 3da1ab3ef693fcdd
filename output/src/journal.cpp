/*
 * Keeps the list of cue jobs with their progress and stores it as one JSON file, so that a restart
 * can tell what may already have been sent. Each job sits in an immutable entry beside its
 * finished JSON text; a change replaces the entry, and copies of a journal share the entries that
 * did not change. write_ahead and note_in_flight apply a change to such a copy and take it over
 * once it has succeeded, with the file written first where that is needed. load settles the jobs
 * that were open at the last stop before it hands the journal out.
 */
#include "output/src/journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"

namespace morvel_output::journal {
namespace {

namespace bj = boost::json;
namespace files = morvel_base::files;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kUnreadable = "Verzendregistratie niet leesbaar";
constexpr std::string_view kTooLarge = "Verzendregistratie te groot";
constexpr std::string_view kDamaged = "Verzendregistratie beschadigd; uitvoer blijft uit";
constexpr std::string_view kInvalid = "Verzendregistratie ongeldig; uitvoer blijft uit";
constexpr std::string_view kFull = "Verzendregistratie vol; uitvoer geblokkeerd";
constexpr std::string_view kNoFolder = "Opslagmap ontbreekt";
constexpr std::string_view kFolderUnreachable = "Opslagmap niet bereikbaar";
constexpr std::string_view kNotSaved = "Verzendregistratie niet opgeslagen; niets versturen";
constexpr std::string_view kPreparedAfterRestart = "Voorbereiding vervallen na herstart";
constexpr std::string_view kRunningAfterRestart =
    "App stopte tijdens uitvoering; wordt niet opnieuw verstuurd";
constexpr std::string_view kSelectionDone = "Deze nummerkeuze is al verwerkt";
constexpr std::string_view kCueExists = "Deze cue bestaat al";
constexpr std::string_view kTooManyOpen = "Te veel openstaande cues";
constexpr std::string_view kPreparationGone = "Voorbereiding vervallen";
constexpr std::string_view kPreparationStale =
    "Voorbereiding is gebruikt of nummer/routes zijn veranderd; bereid opnieuw voor";
constexpr std::string_view kCueUsed = "Cue is al gebruikt; gebruik STOP om uitvoer te stoppen";
constexpr std::string_view kNewSelection = "Nieuw nummer gekozen; overige berichten gestopt";
constexpr std::string_view kCueMissing = "Cue ontbreekt";
constexpr std::string_view kOutOfOrder = "Cuebericht past niet in de volgorde van deze cue";

constexpr std::size_t kSummaryJobs = 8;

// The values index kPacketFields and the fields read with it, so both lists must keep the same
// order.
enum PacketField : std::size_t { kAtMs, kRoute, kTransport, kHost, kPort, kBytes, kAndroid };
constexpr std::string_view kPacketFields[] = {"at_ms", "route", "transport", "host",
                                              "port",  "bytes", "android"};

// Same order as kJobFields, which these values index. kSentCount is the counter stored under
// "sent"; kSent is a phase.
enum JobField : std::size_t {
  kId,
  kSongId,
  kTitle,
  kDigest,
  kGeneration,
  kAutomaticEvent,
  kPhase,
  kAttempted,
  kSentCount,
  kError,
  kPackets
};
constexpr std::string_view kJobFields[] = {"id",         "song_id",         "title",  "digest",
                                           "generation", "automatic_event", "phase",  "attempted",
                                           "sent",       "error",           "packets"};

enum JournalField : std::size_t { kJobs, kLastSelectionEvent };
constexpr std::string_view kJournalFields[] = {"jobs", "last_selection_event"};

// The phases that a loaded job may have; valid_job refuses any other text, so a new phase must be
// added here too.
constexpr std::string_view kPhases[] = {kPrepared, kQueued,    kRunning,  kSent,
                                        kFailed,   kCancelled, kUncertain};

// `opening` ('{' or ','), then "key":. The keys are the format's own plain ASCII names, which
// need no escapes.
void append_key(std::string& out, std::string_view key, char opening) {
  out.push_back(opening);
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void append_number(std::string& out, std::uint64_t number) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so the conversion always fits
  // and its error code needs no check.
  std::array<char, 20> digits;
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// "[b0,b1,...]": a SysEx dump is most of a journal's text, so each byte is one table look-up.
void append_byte_list(std::string& out, const std::vector<std::uint8_t>& bytes) {
  // Built at compile time. The entry for 105 holds '1', '0', '5' and the count 3; the entry for 7
  // holds '7' and the count 1.
  static constexpr auto kDecimal = [] {
    std::array<std::array<char, 4>, 256> table{};  // Digits, then their count in the last char.
    for (std::size_t value = 0; value < table.size(); ++value) {
      std::array<char, 4>& entry = table[value];
      std::size_t count = 0;
      // Starts at the highest unit the value has, so no leading zeros appear: 42 takes unit 10 for
      // '4', then unit 1 for '2', and ends when the unit becomes 0.
      for (std::size_t unit = value >= 100 ? 100 : value >= 10 ? 10 : 1; unit > 0; unit /= 10) {
        entry[count++] = static_cast<char>('0' + value / unit % 10);
      }
      entry[3] = static_cast<char>(count);
    }
    return table;
  }();
  // At most three digits and a comma for each byte, plus the two brackets, so the appends below do
  // not grow the buffer again.
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    const std::array<char, 4>& entry = kDecimal[bytes[i]];
    out.append(entry.data(), static_cast<std::size_t>(entry[3]));
  }
  out.push_back(']');
}

Result<boost::asio::ip::address_v4> read_host(const record::Fields& fields) {
  const std::string text = TRY(fields.text(kHost));
  boost::system::error_code failed;
  // The overload with an error code reports bad text without an exception, so that it becomes an
  // ordinary refusal of this field.
  const boost::asio::ip::address_v4 host = boost::asio::ip::make_address_v4(text, failed);
  if (failed) {
    return record::invalid_field(kPacketFields[kHost]);
  }
  return host;
}

Result<Journal> read_journal(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kJournalFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  const bj::array* listed = TRY(fields.array(kJobs));
  std::vector<Job> jobs;
  jobs.reserve(listed->size());
  for (const bj::value& job : *listed) {
    Job read = TRY(Job::from_json(job));
    jobs.push_back(std::move(read));
  }
  std::optional<std::string> last_selection_event = TRY(fields.optional_text(kLastSelectionEvent));
  return Journal(std::move(jobs), std::move(last_selection_event));
}

// Where the first job with `id` stands in `journal`, or nullopt.
std::optional<std::size_t> position_of(const Journal& journal, std::string_view id) {
  const auto jobs = journal.jobs();
  const auto found =
      std::find_if(jobs.begin(), jobs.end(), [id](const Job& job) { return job.id == id; });
  if (found == jobs.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - jobs.begin());
}

// The counters must satisfy sent <= attempted <= number of packets. With 5 packets, attempted 3
// and sent 2 is valid; attempted 2 and sent 3 is not. mark_attempt and mark_packet_sent keep the
// same order while a job runs.
bool valid_job(const Job& job) {
  return morvel_base::uuid::is_uuid(job.id) &&
         (!job.automatic_event.has_value() || morvel_base::uuid::is_uuid(*job.automatic_event)) &&
         job.packets.size() <= kMaxPackets && job.sent <= job.attempted &&
         job.attempted <= job.packets.size() &&
         std::find(std::begin(kPhases), std::end(kPhases), job.phase) != std::end(kPhases);
}

// The rules that every kept journal satisfies.
bool valid_journal(const Journal& journal) {
  if (journal.last_selection_event().has_value() &&
      !morvel_base::uuid::is_uuid(*journal.last_selection_event())) {
    return false;
  }
  const auto jobs = journal.jobs();
  return jobs.size() <= kMaxJobs && std::all_of(jobs.begin(), jobs.end(), valid_job);
}

// Narrower than is_open: a prepared job has not been released for sending, so after a restart it
// can be cancelled, while a job in flight may have sent something.
bool in_flight(std::string_view phase) { return phase == kQueued || phase == kRunning; }

// A little over the usual size of a job's text, so that writing it seldom grows the buffer.
std::size_t estimated_size(const Job& job) {
  constexpr std::size_t kJobKeys = 256;
  constexpr std::size_t kPacketKeys = 96;
  std::size_t size = kJobKeys + job.title.size() + job.error.size();
  for (const Packet& packet : job.packets) {
    // Four characters for each byte, as in append_byte_list. A packet with a 10-character route
    // and 100 bytes counts as 96 + 10 + 400 = 506.
    size += kPacketKeys + packet.route.size() + packet.bytes.size() * 4;
  }
  return size;
}

// The file is this head, the entries' texts joined by commas, and tail_of. text_size adds up the
// same pieces, so a change to the layout must be made in both text and text_size.
constexpr std::string_view kHead = R"({"jobs":[)";

// The text after the last job: "]", the last selection event when there is one, "}".
std::string tail_of(const std::optional<std::string>& last_selection_event) {
  // Without a selection event the tail is just "]}": the key is left out, not written as null.
  std::string tail = "]";
  if (last_selection_event.has_value()) {
    tail.push_back(',');
    json::append_string(tail, kJournalFields[kLastSelectionEvent]);
    tail.push_back(':');
    json::append_string(tail, *last_selection_event);
  }
  tail.push_back('}');
  return tail;
}

std::string text_of(const Job& job) {
  std::string text;
  text.reserve(estimated_size(job));
  job.append_text(text);
  return text;
}

}  // namespace

// Open jobs are protected: fit and insert make room by removing jobs for which this is false.
bool is_open(std::string_view phase) {
  return phase == kPrepared || phase == kQueued || phase == kRunning;
}

// --- Packet ---

void Packet::append_text(std::string& out) const {
  append_key(out, kPacketFields[kAtMs], '{');
  append_number(out, at_ms);
  append_key(out, kPacketFields[kRoute], ',');
  json::append_string(out, route);
  append_key(out, kPacketFields[kTransport], ',');
  json::append_string(out, transport);
  append_key(out, kPacketFields[kHost], ',');
  const boost::asio::ip::address_v4::bytes_type octets = host.to_bytes();
  // Digits and dots need no escaping, so the address goes straight into the buffer between its
  // quotes.
  out.push_back('"');
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) {
      out.push_back('.');
    }
    append_number(out, octets[i]);
  }
  out.push_back('"');
  append_key(out, kPacketFields[kPort], ',');
  append_number(out, port);
  append_key(out, kPacketFields[kBytes], ',');
  append_byte_list(out, bytes);
  // The key is left out when there is no target, and from_json leaves android empty when the key
  // is absent.
  if (android.has_value()) {
    append_key(out, kPacketFields[kAndroid], ',');
    json::append_record(out, android->to_json());
  }
  out.push_back('}');
}

Result<Packet> Packet::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kPacketFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Packet read;
  read.at_ms = TRY(fields.integer<std::uint32_t>(kAtMs));
  read.route = TRY(fields.text(kRoute));
  read.transport = TRY(fields.text(kTransport));
  read.host = TRY(read_host(fields));
  read.port = TRY(fields.integer<std::uint16_t>(kPort));
  read.bytes = TRY(fields.bytes(kBytes));
  if (!fields.absent(kAndroid)) {
    read.android = TRY(native_midi::Target::from_json(*fields.find(kAndroid)));
  }
  return read;
}

// --- Job ---

void Job::append_text(std::string& out) const {
  append_key(out, kJobFields[kId], '{');
  json::append_string(out, id);
  append_key(out, kJobFields[kSongId], ',');
  json::append_string(out, song_id);
  append_key(out, kJobFields[kTitle], ',');
  json::append_string(out, title);
  append_key(out, kJobFields[kDigest], ',');
  json::append_string(out, digest);
  append_key(out, kJobFields[kGeneration], ',');
  append_number(out, generation);
  append_key(out, kJobFields[kAutomaticEvent], ',');
  // Unlike a packet's android, this key is written in every job, with null for a cue that no
  // selection event started.
  if (automatic_event.has_value()) {
    json::append_string(out, *automatic_event);
  } else {
    out.append("null");
  }
  append_key(out, kJobFields[kPhase], ',');
  json::append_string(out, phase);
  append_key(out, kJobFields[kAttempted], ',');
  append_number(out, attempted);
  append_key(out, kJobFields[kSentCount], ',');
  append_number(out, sent);
  append_key(out, kJobFields[kError], ',');
  json::append_string(out, error);
  append_key(out, kJobFields[kPackets], ',');
  out.push_back('[');
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    packets[i].append_text(out);
  }
  out.append("]}");
}

Result<Job> Job::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kJobFields, {record::UnknownKeys::Refuse, record::ArrayLength::Exact}));
  Job read;
  read.id = TRY(fields.text(kId));
  read.song_id = TRY(fields.text(kSongId));
  read.title = TRY(fields.text(kTitle));
  read.digest = TRY(fields.text(kDigest));
  read.generation = TRY(fields.integer<std::uint64_t>(kGeneration));
  read.automatic_event = TRY(fields.optional_text(kAutomaticEvent));
  read.phase = TRY(fields.text(kPhase));
  read.attempted = TRY(fields.integer<std::uint64_t>(kAttempted));
  read.sent = TRY(fields.integer<std::uint64_t>(kSentCount));
  read.error = TRY(fields.text(kError));
  const bj::array* packets = TRY(fields.array(kPackets));
  read.packets.reserve(packets->size());
  for (const bj::value& packet : *packets) {
    Packet read_packet = TRY(Packet::from_json(packet));
    read.packets.push_back(std::move(read_packet));
  }
  return read;
}

// --- Journal: the file ---

Journal::Entry::Entry(Job made) : job(std::move(made)), text(text_of(job)) {}

// Takes the jobs as they are, without checking them; load runs valid_journal on the result. The
// order of jobs is the order of age, oldest first, on which fit, insert and summarize_jobs rely.
Journal::Journal(std::vector<Job> jobs, std::optional<std::string> last_selection_event)
    : last_selection_event_(std::move(last_selection_event)) {
  entries_.reserve(jobs.size());
  for (Job& job : jobs) {
    // The job's text is made once, here, and reused by each later save until the job changes.
    entries_.push_back(std::make_shared<const Entry>(std::move(job)));
  }
}

// The steps go from cheap to thorough: size, reading, JSON, fields, then the rules of
// valid_journal. A refusal at any of them returns before the first write, so an unreadable or
// damaged file stays on disk as it was found.
Result<Journal> Journal::load(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a missing file is a fresh start; anything else keeps the file and output off.
    if (errno == ENOENT) {
      return Journal{};
    }
    return Error(kUnreadable);
  }
  // The sign test comes first because st_size is signed and the cast would turn a negative size
  // into a huge one. read_file gets the limit as well, since the file can grow after this check.
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) {
    return Error(kTooLarge);
  }
  const Result<std::string> text = files::read_file(path, kMaxFileBytes);
  if (!text.has_value()) {
    return Error(text.error() == files::kTooLarge ? kTooLarge : kUnreadable);
  }
  const Result<bj::value> parsed = json::parse(*text, kMaxFileBytes);
  if (!parsed.has_value()) {
    return Error(kDamaged);
  }
  Result<Journal> journal = read_journal(*parsed);
  if (!journal.has_value()) {
    return Error(kDamaged);
  }
  if (!valid_journal(*journal)) {
    return Error(kInvalid);
  }
  // Nothing runs across a restart: what was about to run is dropped, what may have run halfway
  // is marked so that it is never repeated.
  for (std::size_t i = 0; i < journal->entries_.size(); ++i) {
    // This view points into the entry that update replaces, so it must not be read after either
    // update below.
    const std::string_view phase = journal->entries_[i]->job.phase;
    if (phase == kPrepared) {
      journal->update(i, [](Job& job) {
        job.phase = kCancelled;
        job.error = kPreparedAfterRestart;
      });
    } else if (in_flight(phase)) {
      // A job still marked queued is treated like a running one: note_in_flight may have kept its
      // attempt mark in memory, so packets can have left although the file does not show it.
      journal->update(i, [](Job& job) {
        job.phase = kUncertain;
        job.error = kRunningAfterRestart;
      });
    }
  }
  // The settled phases must be on disk before the journal is used; when that fails, so does the
  // load.
  TRY(journal->save(path));
  return journal;
}

// Not const, because fit may drop finished jobs to get the text under the size limit.
Result<void> Journal::save(const std::filesystem::path& path) {
  TRY(fit());
  return write(path, files::FolderSync::Wait);
}

std::size_t Journal::text_size() const {
  // The head, the tail and a comma between each two jobs.
  std::size_t size = kHead.size() + tail_of(last_selection_event_).size() +
                     (entries_.empty() ? 0 : entries_.size() - 1);
  for (const std::shared_ptr<const Entry>& entry : entries_) {
    size += entry->text.size();
  }
  return size;
}

std::string Journal::text() const {
  const std::string tail = tail_of(last_selection_event_);
  std::string out;
  out.reserve(text_size());
  out.append(kHead);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out.append(entries_[i]->text);
  }
  out.append(tail);
  return out;
}

// Drops finished jobs, oldest first, until the text fits in kMaxFileBytes. Open jobs stay, and if
// they alone are too large the result is kFull. Jobs dropped before that refusal stay dropped,
// which is why write_ahead and note_in_flight call this on a copy.
Result<void> Journal::fit() {
  std::size_t size = text_size();
  std::size_t index = 0;
  while (size > kMaxFileBytes) {
    // index does not go back: the entries before it are open, and after an erase it already points
    // at the next candidate.
    while (index < entries_.size() && is_open(entries_[index]->job.phase)) {
      ++index;
    }
    if (index == entries_.size()) {
      return Error(kFull);
    }
    // One comma goes with the job unless it was the last one left. Of two jobs of 300 and 400
    // characters, dropping the first takes 301 from 712 and leaves 411, which is 9 + 400 + 2.
    size -= entries_[index]->text.size() + (entries_.size() > 1 ? 1 : 0);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return {};
}

// Writes the text as it stands and does not check its size, so fit has to run first. folder_sync
// is passed on to the file layer; folder_sync_for tells which value a change needs.
Result<void> Journal::write(const std::filesystem::path& path,
                            files::FolderSync folder_sync) const {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent path and is refused here instead of landing in the current
  // directory.
  if (folder.empty()) {
    return Error(kNoFolder);
  }
  std::error_code failed;
  // A folder that already exists is no error.
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    return Error(kFolderUnreachable);
  }
  // The temporary file stands beside the real one: "x.json" is written by way of "x.tmp" in the
  // same folder.
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  if (!files::write_atomically_via(path, temporary, text(), files::Privacy::Private, folder_sync)) {
    return Error(kNotSaved);
  }
  return {};
}

// --- Journal: jobs ---

const Job* Journal::find(std::string_view id) const {
  const std::optional<std::size_t> position = position_of(*this, id);
  // The pointer leads into the entry itself, so it may dangle once that job is updated or removed.
  return position.has_value() ? &entries_[*position]->job : nullptr;
}

// Changes a copy of the job and puts a new entry in its place, which also rebuilds the job's text.
// Other journals that share the old entry keep it unchanged, and folder_sync_for recognises
// touched jobs by their new address. References into the old entry may dangle afterwards. index
// must be below the number of entries.
void Journal::update(std::size_t index, const std::function<void(Job&)>& change) {
  Job changed = entries_[index]->job;
  change(changed);
  entries_[index] = std::make_shared<const Entry>(std::move(changed));
}

Result<void> Journal::insert(Job job) {
  // The last event is remembered apart from the jobs, so a repeat is refused even when its job has
  // been removed or had no packets and was not stored.
  if (job.automatic_event.has_value() && last_selection_event_ == job.automatic_event) {
    return Error(kSelectionDone);
  }
  for (const Job& kept : jobs()) {
    if (kept.id == job.id ||
        (job.automatic_event.has_value() && kept.automatic_event == job.automatic_event)) {
      return Error(kCueExists);
    }
  }
  if (entries_.size() >= kMaxJobs) {
    // Room for one more: the oldest finished jobs go, and nothing goes unless enough can.
    const std::size_t surplus = entries_.size() - kMaxJobs + 1;
    const auto all = jobs();
    const auto finished = static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const Job& kept) { return !is_open(kept.phase); }));
    if (finished < surplus) {
      return Error(kTooManyOpen);
    }
    std::size_t removed = 0;
    // The counter lives outside the predicate and is captured by reference, because the library
    // may copy the predicate. Entries stand in order of insertion, so the first finished ones are
    // the oldest.
    std::erase_if(entries_, [&removed, surplus](const std::shared_ptr<const Entry>& kept) {
      if (removed == surplus || is_open(kept->job.phase)) {
        return false;
      }
      ++removed;
      return true;
    });
  }
  // Set after the last possible refusal, so that a refused job does not mark its event as done.
  if (job.automatic_event.has_value()) {
    last_selection_event_ = job.automatic_event;
  }
  entries_.push_back(std::make_shared<const Entry>(std::move(job)));
  return {};
}

// --- Journal: the changes ---

Result<void> Journal::add_prepared(Job job) {
  // At most one prepared job remains: earlier ones are cancelled before the new one is added,
  // which also lets insert remove them if the list is full.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->job.phase == kPrepared) {
      update(i, [](Job& kept) { kept.phase = kCancelled; });
    }
  }
  return insert(std::move(job));
}

// Releases a prepared job for sending if the generation, the stamp and the song are still those it
// was prepared with. A second call for the same id finds the phase "queued" and is refused, so one
// preparation cannot be queued twice.
Result<void> Journal::queue_prepared(std::string_view id, std::uint64_t generation,
                                     std::string_view stamp, std::string_view song_id) {
  const std::optional<std::size_t> position = position_of(*this, id);
  if (!position.has_value()) {
    return Error(kPreparationGone);
  }
  // A reference into the entry; it is last used before update replaces that entry.
  const Job& job = entries_[*position]->job;
  if (job.phase != kPrepared || job.generation != generation || job.digest != stamp ||
      job.song_id != song_id) {
    return Error(kPreparationStale);
  }
  update(*position, [](Job& queued) { queued.phase = kQueued; });
  return {};
}

Result<void> Journal::cancel_prepared(std::string_view id) {
  const std::optional<std::size_t> position = position_of(*this, id);
  if (!position.has_value()) {
    return Error(kPreparationGone);
  }
  if (entries_[*position]->job.phase != kPrepared) {
    return Error(kCueUsed);
  }
  update(*position, [](Job& cancelled) { cancelled.phase = kCancelled; });
  return {};
}

// A new selection ends whatever is still open before its own job enters. Without packets there is
// nothing to queue and just the event is remembered. Otherwise insert takes the event from
// job.automatic_event, and event_id is not used.
Result<void> Journal::queue_automatic(Job job, std::string_view event_id) {
  end_open_jobs(kNewSelection);
  if (job.packets.empty()) {
    last_selection_event_ = std::string(event_id);
    return {};
  }
  return insert(std::move(job));
}

// position counts from 0 and covers everything up to it, so one call marks a whole group. For
// packets 2 to 4 the executor passes 4, which sets attempted to 5 while sent is still 2.
Result<void> Journal::mark_attempt(std::string_view id, std::size_t position) {
  const std::optional<std::size_t> index = position_of(*this, id);
  if (!index.has_value()) {
    return Error(kCueMissing);
  }
  const Job& job = entries_[*index]->job;
  const std::uint64_t attempted = std::uint64_t{position} + 1;
  // The first test keeps the count within the packets, the second keeps it from falling below what
  // is already recorded as sent.
  if (attempted > job.packets.size() || attempted < job.sent) {
    return Error(kOutOfOrder);
  }
  update(*index, [attempted](Job& running) {
    running.phase = kRunning;
    running.attempted = attempted;
  });
  return {};
}

// Completes what mark_attempt began: after position 4 both counters are 5. A group that fails
// between the two calls leaves attempted above sent, which stop_job reads as "uncertain".
Result<void> Journal::mark_packet_sent(std::string_view id, std::size_t position) {
  const std::optional<std::size_t> index = position_of(*this, id);
  if (!index.has_value()) {
    return Error(kCueMissing);
  }
  const std::uint64_t sent_count = std::uint64_t{position} + 1;
  if (sent_count > entries_[*index]->job.attempted) {
    return Error(kOutOfOrder);
  }
  update(*index, [sent_count](Job& running) { running.sent = sent_count; });
  return {};
}

Result<void> Journal::mark_sent(std::string_view id) {
  const std::optional<std::size_t> index = position_of(*this, id);
  if (!index.has_value()) {
    return Error(kCueMissing);
  }
  // The counters stay as the packet marks left them. The job leaves the in-flight phases here, so
  // folder_sync_for asks for a full wait on this write.
  update(*index, [](Job& done) { done.phase = kSent; });
  return {};
}

void Journal::stop_job(std::string_view id, std::string_view reason) {
  const std::optional<std::size_t> index = position_of(*this, id);
  if (!index.has_value()) {
    return;
  }
  update(*index, [reason](Job& job) {
    // This test comes first, since a job with 1 attempted and 0 sent may have reached the receiver
    // and must not count as failed. Equal counters are clear cases: 0 and 0 is "failed", 2 and 2
    // is "cancelled".
    if (job.attempted > job.sent) {
      job.phase = kUncertain;
    } else if (job.sent == 0) {
      job.phase = kFailed;
    } else {
      job.phase = kCancelled;
    }
    job.error = reason;
  });
}

// Unlike stop_job, a job that has sent nothing becomes "cancelled" here, not "failed". Finished
// jobs keep their phase and error.
void Journal::end_open_jobs(std::string_view reason) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (is_open(entries_[i]->job.phase)) {
      update(i, [reason](Job& job) {
        job.phase = job.attempted > job.sent ? kUncertain : kCancelled;
        job.error = reason;
      });
    }
  }
}

bj::array Journal::summarize_jobs() const {
  bj::array summaries;
  const std::size_t count = std::min(entries_.size(), kSummaryJobs);
  summaries.reserve(count);
  for (std::size_t taken = 0; taken < count; ++taken) {
    // Counts back from the end, newest first: of 10 jobs the entries 9 down to 2 are listed.
    const Job& job = entries_[entries_.size() - 1 - taken]->job;
    bj::object summary;
    summary.emplace("attempted", job.attempted);
    summary.emplace("automatic", job.automatic_event.has_value());
    summary.emplace("error", job.error);
    summary.emplace("id", job.id);
    summary.emplace("phase", job.phase);
    summary.emplace("sent", job.sent);
    summary.emplace("title", job.title);
    summary.emplace("total", job.packets.size());
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

bool operator==(const Journal& left, const Journal& right) {
  return left.last_selection_event_ == right.last_selection_event_ &&
         std::equal(left.entries_.begin(), left.entries_.end(), right.entries_.begin(),
                    right.entries_.end(),
                    [](const std::shared_ptr<const Journal::Entry>& a,
                       const std::shared_ptr<const Journal::Entry>& b) {
                      // Copies of a journal share untouched entries, so equal pointers settle most
                      // comparisons of a copy with its source without looking at the packets.
                      return a == b || a->job == b->job;
                    });
}

// Skip is the answer when the sole difference is that jobs moved within "queued" and "running". If
// a crash loses such a write, the older file still shows the job in flight and load makes it
// "uncertain" all the same. Prepared to queued, running to sent, and a job added or removed each
// need Wait.
files::FolderSync folder_sync_for(const Journal& before, const Journal& after) {
  const auto old_jobs = before.jobs();
  const auto new_jobs = after.jobs();
  if (old_jobs.size() != new_jobs.size() ||
      before.last_selection_event() != after.last_selection_event()) {
    return files::FolderSync::Wait;
  }
  bool moved = false;
  for (std::size_t i = 0; i < old_jobs.size(); ++i) {
    const Job& old_job = old_jobs[i];
    const Job& new_job = new_jobs[i];
    // Comparing addresses works because a copied journal shares its entries; it needs jobs() to
    // yield the stored records themselves and not copies.
    if (&old_job == &new_job) {
      continue;  // The very same record: untouched.
    }
    if (old_job.id != new_job.id || !in_flight(old_job.phase) || !in_flight(new_job.phase)) {
      return files::FolderSync::Wait;
    }
    moved = true;
  }
  // Without any difference the answer is Wait, the cautious one.
  return moved ? files::FolderSync::Skip : files::FolderSync::Wait;
}

// The file goes first and memory follows, so after any failure journal still holds its old state
// and nothing acts on a change that was not saved.
Result<void> write_ahead(Journal& journal, const std::filesystem::path& path,
                         const Change& change) {
  Journal copy = journal;
  TRY(change(copy));
  // fit runs before folder_sync_for, because a job it drops changes the number of jobs and so
  // calls for Wait.
  TRY(copy.fit());
  TRY(copy.write(path, folder_sync_for(journal, copy)));
  journal = std::move(copy);
  return {};
}

// Meant for marks whose loss a restart settles the same way. When folder_sync_for answers Skip,
// the change stays in memory and reaches the file with the next write, which holds the whole
// journal; any other change is written here as in write_ahead.
Result<void> note_in_flight(Journal& journal, const std::filesystem::path& path,
                            const Change& change) {
  Journal copy = journal;
  TRY(change(copy));
  if (folder_sync_for(journal, copy) == files::FolderSync::Wait) {
    TRY(copy.fit());
    TRY(copy.write(path, files::FolderSync::Wait));
  }
  journal = std::move(copy);
  return {};
}

}  // namespace morvel_output::journal
