// The send journal: every cue job the output engine sends, with its phase and how far sending
// got, kept in `output-journal.json` so that a restart never sends anything twice and never
// loses track of a send. A value: no lock, thread or open file of its own; the output service
// keeps it under its state lock and changes it only through write_ahead(), so the file always
// holds what memory holds, and note_in_flight(), which lets the file lag only by marks that a
// restart would settle the same way.
//
//   TRY(journal::write_ahead(state.journal, journal_path, [&](journal::Journal& copy) {
//     return copy.mark_attempt(job_id, position);
//   }));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/src/files.h"
#include "base/src/result.h"
#include "output/src/native_midi.h"

namespace morvel_output::journal {

inline constexpr std::size_t kMaxFileBytes = 2'097'152;
inline constexpr std::size_t kMaxJobs = 64;
inline constexpr std::size_t kMaxPackets = 1024;

// The seven phases. The first three are open (the job may still send), the others finished.
inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kUncertain = "uncertain";

// Whether `phase` is "prepared", "queued" or "running". Any other text counts as finished.
bool is_open(std::string_view phase);

// One timed message of a job, copied from its route when the job was made.
struct Packet {
  std::uint32_t at_ms = 0;  // Milliseconds after the job's start.
  std::string route;        // The name of the route it goes through.
  std::string transport;    // "rtp_midi", "osc" or "android_midi".
  boost::asio::ip::address_v4 host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> bytes;             // The payload exactly as sent.
  std::optional<native_midi::Target> android;  // The device of an "android_midi" packet.

  // Appends the compact JSON text: the keys in declared order, "host" in dotted-decimal form,
  // "bytes" as an array of numbers, "android" left out when absent.
  void append_text(std::string& out) const;
  // Reads that object (or an array of the values in that order). Refuses with a neutral
  // description any other key, a repeated key, a missing required key, a wrong type, a number
  // out of its range and a host that is no dotted-decimal IPv4 address; "android" may be
  // missing or null.
  static morvel_base::Result<Packet> from_json(const boost::json::value& json);

  friend bool operator==(const Packet&, const Packet&) = default;
};

// One cue job.
struct Job {
  std::string id;                              // A UUID text; never changes.
  std::string song_id;                         // The song the job was made for.
  std::string title;                           // The song's title for the status.
  std::string digest;                          // The job stamp at creation.
  std::uint64_t generation = 0;                // The arm generation the job was made under.
  std::optional<std::string> automatic_event;  // The song selection of an automatic cue.
  std::string phase;                           // One of the seven phases.
  std::uint64_t attempted = 0;                 // Packets begun: position + 1 just before each send.
  std::uint64_t sent = 0;       // Packets known sent: position + 1 just after each send.
  std::string error;            // Why the job ended other than "sent"; empty when none.
  std::vector<Packet> packets;  // In sending order.

  // Appends the compact JSON text: the eleven keys in declared order, "automatic_event" as
  // null when absent. Written straight to text, as two of these are made for every packet
  // sent.
  void append_text(std::string& out) const;
  // As Packet::from_json; "automatic_event" may be missing or null.
  static morvel_base::Result<Job> from_json(const boost::json::value& json);

  friend bool operator==(const Job&, const Job&) = default;
};

class Journal;

// A change of the journal, applied to a copy.
using Change = std::function<morvel_base::Result<void>(Journal&)>;

// The journal itself. Its jobs are kept in shared records that never change, each made together
// with its text: copying the journal for a change copies pointers, a change replaces the records
// of the jobs it touches, and a save joins the kept texts, so only changed jobs are serialised
// again and no text can be older than its job. Copies share records only for reading, so two
// copies may be used on two threads.
class Journal {
 public:
  Journal() = default;
  // `jobs` oldest first.
  explicit Journal(std::vector<Job> jobs,
                   std::optional<std::string> last_selection_event = std::nullopt);

  // Reads `path`. No file there (and only then): an empty journal, nothing written. Refusals:
  // "Verzendregistratie niet leesbaar" (the file's metadata or contents can't be read),
  // "Verzendregistratie te groot" (over kMaxFileBytes), "Verzendregistratie beschadigd;
  // uitvoer blijft uit" (not a journal by the reading rules), "Verzendregistratie ongeldig;
  // uitvoer blijft uit" (a rule of a kept journal broken: a UUID, the job or packet count,
  // sent <= attempted <= packets, the phase); the file is then left exactly as it was. A
  // journal that reads is settled, since nothing runs across a restart: "prepared" jobs become
  // "cancelled" ("Voorbereiding vervallen na herstart"), "queued" and "running" ones
  // "uncertain" ("App stopte tijdens uitvoering; wordt niet opnieuw verstuurd"); then it is
  // always saved, whose refusal is returned.
  static morvel_base::Result<Journal> load(const std::filesystem::path& path);

  // Writes this journal as compact JSON to `path` through the temporary file beside it with
  // the extension "tmp" (created afresh, private, flushed to disk, renamed over `path`, the
  // rename flushed too).
  // When the text would be over kMaxFileBytes, first removes the oldest finished jobs from this
  // journal until it fits, so call it on a copy that replaces the journal in memory only on
  // success (write_ahead does). Refusals: "Verzendregistratie vol; uitvoer geblokkeerd" (the
  // open jobs alone are too large; nothing written), "Opslagmap ontbreekt" (no folder in
  // `path`), "Opslagmap niet bereikbaar" (the folder can't be made), "Verzendregistratie niet
  // opgeslagen; niets versturen" (writing failed; `path` keeps its old content).
  morvel_base::Result<void> save(const std::filesystem::path& path);

  // The compact JSON text save() writes (before any job is removed to fit).
  std::string text() const;

  // The jobs, oldest first: a random-access range of `const Job&` with size(), empty(),
  // operator[] and back(). It and the references it gives are valid until this journal next
  // changes or goes.
  // The jobs, oldest first: a random-access range of `const Job&` with size(), empty(),
  // operator[] and back(). It and the references it gives are valid until this journal next
  // changes or goes.
  class Jobs;
  Jobs jobs() const;
  // The song selection the automatic cue handled last; survives the eviction of its job.
  const std::optional<std::string>& last_selection_event() const { return last_selection_event_; }

  // Appends `job`. Refusals, in this order, each leaving the journal unchanged: its automatic
  // event is last_selection_event ("Deze nummerkeuze is al verwerkt"); a kept job has its id or
  // its automatic event ("Deze cue bestaat al"); the journal holds kMaxJobs jobs and too few of
  // them are finished to make room by removing the oldest ("Te veel openstaande cues"). A job
  // with an automatic event makes it last_selection_event.
  morvel_base::Result<void> insert(Job job);

  // The first job with `id`, or null; valid as jobs() is.
  const Job* find(std::string_view id) const;

  // The changes of the output engine's cue operations. Each acts on the first job with the
  // given id and may leave the journal partly changed when it refuses: apply them through
  // write_ahead(), which discards the changed copy then.
  //
  // The prepare action: every "prepared" job becomes "cancelled", then `job` (in phase
  // "prepared") is inserted; insert()'s refusals.
  morvel_base::Result<void> add_prepared(Job job);
  // The execute action: the prepared job becomes "queued" when it was made under `generation`,
  // with `stamp` and for `song_id`. "Voorbereiding vervallen" when there is no such job;
  // "Voorbereiding is gebruikt of nummer/routes zijn veranderd; bereid opnieuw voor" otherwise.
  morvel_base::Result<void> queue_prepared(std::string_view id, std::uint64_t generation,
                                           std::string_view stamp, std::string_view song_id);
  // The cancel action: the prepared job becomes "cancelled". "Voorbereiding vervallen" when
  // there is no such job; "Cue is al gebruikt; gebruik STOP om uitvoer te stoppen" in another
  // phase.
  morvel_base::Result<void> cancel_prepared(std::string_view id);
  // An automatic selection: ends every open job ("Nieuw nummer gekozen; overige berichten
  // gestopt"); then inserts `job` (phase "queued", automatic event `event_id`) when it has
  // packets, with insert()'s refusals; a job without packets is dropped and only `event_id`
  // becomes last_selection_event.
  morvel_base::Result<void> queue_automatic(Job job, std::string_view event_id);
  // Just before packet `position` (from 0) is sent: the job becomes "running", whatever its
  // phase was, with attempted = position + 1. "Cue ontbreekt" without the job; "Cuebericht past
  // niet in de volgorde van deze cue" when that would break sent <= attempted <= packets.
  morvel_base::Result<void> mark_attempt(std::string_view id, std::size_t position);
  // Just after packet `position` was sent: sent = position + 1. Refusals as mark_attempt().
  morvel_base::Result<void> mark_packet_sent(std::string_view id, std::size_t position);
  // After the last packet: the job becomes "sent". "Cue ontbreekt" without the job.
  morvel_base::Result<void> mark_sent(std::string_view id);
  // A job that ends in failure becomes "uncertain" while a packet was in flight (attempted >
  // sent), else "failed" when nothing was sent, else "cancelled"; its error becomes `reason`.
  // Without the job nothing changes.
  void stop_job(std::string_view id, std::string_view reason);
  // Every open job becomes "uncertain" when attempted > sent, else "cancelled", with `reason`
  // as its error; finished jobs stay as they are.
  void end_open_jobs(std::string_view reason);

  // The output status's "jobs": the at most 8 newest jobs, newest first, each {"attempted",
  // "automatic", "error", "id", "phase", "sent", "title", "total"}.
  boost::json::array summarize_jobs() const;

  friend bool operator==(const Journal& left, const Journal& right);
  friend morvel_base::Result<void> write_ahead(Journal& journal, const std::filesystem::path& path,
                                               const Change& change);
  friend morvel_base::Result<void> note_in_flight(Journal& journal,
                                                  const std::filesystem::path& path,
                                                  const Change& change);

 private:
  // A job and its compact JSON text, made together and never changed; shared by copies.
  struct Entry {
    explicit Entry(Job made);
    const Job job;
    const std::string text;
  };
  using Entries = std::vector<std::shared_ptr<const Entry>>;

 public:
  // A read-only view of the jobs that hands out `const Job&` (written by hand: clang 14 can't
  // compile libstdc++ 12's transform views).
  class Jobs {
   public:
    class iterator {
     public:
      using iterator_category = std::random_access_iterator_tag;
      using value_type = Job;
      using difference_type = std::ptrdiff_t;
      using pointer = const Job*;
      using reference = const Job&;

      iterator() = default;
      explicit iterator(Entries::const_iterator at) : at_(at) {}
      reference operator*() const { return (*at_)->job; }
      pointer operator->() const { return &(*at_)->job; }
      reference operator[](difference_type n) const { return at_[n]->job; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++at_;
        return before;
      }
      iterator& operator--() {
        --at_;
        return *this;
      }
      iterator operator--(int) {
        iterator before = *this;
        --at_;
        return before;
      }
      iterator& operator+=(difference_type n) {
        at_ += n;
        return *this;
      }
      iterator& operator-=(difference_type n) {
        at_ -= n;
        return *this;
      }
      friend iterator operator+(iterator it, difference_type n) { return it += n; }
      friend iterator operator+(difference_type n, iterator it) { return it += n; }
      friend iterator operator-(iterator it, difference_type n) { return it -= n; }
      friend difference_type operator-(const iterator& a, const iterator& b) {
        return a.at_ - b.at_;
      }
      friend bool operator==(const iterator& a, const iterator& b) = default;
      friend auto operator<=>(const iterator& a, const iterator& b) = default;

     private:
      Entries::const_iterator at_;
    };

    explicit Jobs(const Entries& entries) : entries_(&entries) {}
    iterator begin() const { return iterator(entries_->begin()); }
    iterator end() const { return iterator(entries_->end()); }
    std::size_t size() const { return entries_->size(); }
    bool empty() const { return entries_->empty(); }
    const Job& operator[](std::size_t index) const { return (*entries_)[index]->job; }
    const Job& front() const { return entries_->front()->job; }
    const Job& back() const { return entries_->back()->job; }

   private:
    const Entries* entries_;
  };

 private:
  // Puts a new record in place of job `index`: a copy of it with `change` applied.
  void update(std::size_t index, const std::function<void(Job&)>& change);
  // The length of text().
  std::size_t text_size() const;
  // Removes the oldest finished jobs until the text fits in kMaxFileBytes;
  // "Verzendregistratie vol; uitvoer geblokkeerd" when it can't.
  morvel_base::Result<void> fit();
  // save() after fit(): text() to `path`, the folder synced as `folder_sync` says.
  morvel_base::Result<void> write(const std::filesystem::path& path,
                                  morvel_base::files::FolderSync folder_sync) const;

  Entries entries_;  // Oldest first.
  std::optional<std::string> last_selection_event_;
};

inline Journal::Jobs Journal::jobs() const { return Jobs(entries_); }

// How saving `after`, the next version of `before`, treats the rename: Skip when the two differ
// only in jobs that have the same id and are in flight ("queued" or "running") in both; Wait
// for every other change, and when nothing changed. Skipping is safe because a crash can then
// bring back only an earlier version, no older than the last save that waited, and in each of
// those the jobs were in flight too, so load() settles them as it would have settled them in
// `after`: "uncertain", never sent again (their counters may lag by the marks that were lost).
// This spares the two marks of each packet the folder's flush. A change that first puts a job
// in flight, ends one or records a selection event always waits: losing it could make a cue
// that went out read as never sent ("prepared" becomes "cancelled" at load), or let the same
// song selection queue its cue again.
morvel_base::files::FolderSync folder_sync_for(const Journal& before, const Journal& after);

// Written ahead: applies `change` to a copy of `journal`, saves the copy to `path` and only
// then puts it in place of `journal`. A refusal of the change or of the save is returned and
// leaves `journal`, and the file, exactly as they were. The rename waits for the disk as
// folder_sync_for(journal, copy) says, which relies on `journal` being what `path` holds: the
// result of load() or of the last write_ahead() for `path`.
morvel_base::Result<void> write_ahead(Journal& journal, const std::filesystem::path& path,
                                      const Change& change);

// As write_ahead(), except that a change folder_sync_for() would Skip (it only moves jobs
// that are in flight before and after) is put in place in memory alone and reaches the file
// with the next write_ahead(): a crash before then finds those jobs in flight in the file,
// and load() settles them "uncertain" just as it would have settled them after the change.
// This is what lets a packet leave right after its attempt mark. The next write_ahead() still
// judges its rename correctly, since the file then differs from `journal` only by such
// changes. Refusals as write_ahead()'s, leaving `journal` as it was.
morvel_base::Result<void> note_in_flight(Journal& journal, const std::filesystem::path& path,
                                         const Change& change);

}  // namespace morvel_output::journal
