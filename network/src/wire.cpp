#include "network/src/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/src/clock.h"
#include "base/src/threads.h"
#include "network/src/ordered_jobs.h"

namespace morvel_network::wire {
namespace {

using morvel_base::Error;
using std::chrono::steady_clock;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kHandshakeFailed = "Bandcode klopt niet of verbinding beschadigd";
constexpr std::string_view kConnectionLost = "Netwerkverbinding onderbroken";
constexpr std::string_view kFrameCut = "Netwerkframe onderbroken";
constexpr std::string_view kTunnelUnavailable = "Tunnel niet beschikbaar";
constexpr std::string_view kTooLate = "Synchronisatie duurde te lang";
constexpr std::size_t kLengthSize = 2;
// The largest handshake payload that is read; larger ones only come from a foreign party.
constexpr std::size_t kMaxHandshakePayload = 1024;
// How often an idle relay's watchdog looks at the clock, so that a test clock is noticed too.
constexpr std::chrono::milliseconds kWatchdogLook{100};
constexpr std::string_view kNotAuthentic = "Netwerkbericht niet authentiek";
constexpr std::string_view kInvalid = "Netwerkbericht te groot of ongeldig";
// From this many frames on a message's frames are sealed and opened on helper threads while
// the caller writes or reads them; below it the threads would cost more than they save.
constexpr std::size_t kSideBySideFrom = 4;
// How many consecutive frames one helper job seals or opens: handing over and waiting for
// every single frame would cost as much thread wake-ups as the frames cost to encrypt.
constexpr std::size_t kFramesPerJob = 4;
// How many frames helpers may be ahead of the caller, which bounds the memory in flight (about
// 2 MB); a multiple of kFramesPerJob.
constexpr std::size_t kFramesAhead = 32;
// The size of each buffer a frame is sealed or read into: the largest frame, and beside it
// either its length (sealing) or the next frame's length and first byte (reading).
constexpr std::size_t kFrameBuffer = kMaxFrame + 3;

// Two helpers, with the caller taking the jobs they have not started, seal or open about as
// fast as a loopback socket moves the bytes; more only take cores from the other end (which
// runs as many) and each brings a heap arena of its own to fill.
std::size_t helper_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 3) - 1;
}

std::size_t frame_count(std::size_t text_size) { return (text_size + kChunkSize - 1) / kChunkSize; }

// Buffers for `count` frames, left uninitialised: every byte is written before it is read.
class FrameSlots {
 public:
  explicit FrameSlots(std::size_t count)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(count * kFrameBuffer)) {}
  std::span<std::uint8_t> operator[](std::size_t slot) const { return slots(slot, 1); }
  // `count` slots from `first` on, as one span.
  std::span<std::uint8_t> slots(std::size_t first, std::size_t count) const {
    return {bytes_.get() + first * kFrameBuffer, count * kFrameBuffer};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

void put_length(std::span<std::uint8_t, kLengthSize> out, std::size_t length) {
  out[0] = static_cast<std::uint8_t>(length >> 8);
  out[1] = static_cast<std::uint8_t>(length & 0xff);
}

std::size_t get_length(std::span<const std::uint8_t, kLengthSize> in) {
  return (std::size_t{in[0]} << 8) | in[1];
}

// The socket time-out form of a duration: rounded up, so a tiny positive one stays positive.
std::chrono::microseconds socket_timeout(steady_clock::duration timeout) {
  return std::chrono::ceil<std::chrono::microseconds>(timeout);
}

// How a paced read or write fell short: the far end closed, failed or let one wait pass
// (Failed), or the deadline came first (Late).
enum class Cut { Failed, Late };

// The sentence of a cut whose plain failure says `failed`.
std::string_view sentence(Cut cut, std::string_view failed) {
  return cut == Cut::Late ? kTooLate : failed;
}

// The stream of a Wire as its messages use it: every blocking read or write bounded by the
// time-out its user set and by what is left until the deadline, so that a far end that moves
// a byte now and then holds neither a frame nor a message past it. Each byte moved puts the
// deadline `earned` later (zero for a fixed deadline). Without a deadline (the frame
// functions, the relay) only the socket's own time-outs bound each call.
class Paced {
 public:
  explicit Paced(tcp::Stream& stream) : stream_(stream) {}
  // `until` must outlive this object; only this object moves it meanwhile.
  Paced(tcp::Stream& stream, steady_clock::time_point& until, std::chrono::microseconds per_wait,
        std::chrono::nanoseconds earned)
      : stream_(stream), until_(&until), per_wait_(per_wait), earned_(earned) {}

  // Some bytes into `out`, or why none came (the end of the stream counts as Failed).
  std::variant<std::size_t, Cut> read_some(std::span<std::uint8_t> out) {
    for (;;) {
      const std::optional<bool> narrowed = narrow(SO_RCVTIMEO);
      if (!narrowed.has_value()) {
        return Cut::Late;
      }
      const ssize_t got = ::recv(stream_.fd(), out.data(), out.size(), 0);
      if (got > 0) {
        earn(static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return got < 0 && timed_out() && *narrowed ? Cut::Late : Cut::Failed;
    }
  }

  std::optional<Cut> read_exact(std::span<std::uint8_t> out) {
    for (std::size_t done = 0; done < out.size();) {
      const auto got = read_some(out.subspan(done));
      if (const Cut* cut = std::get_if<Cut>(&got)) {
        return *cut;
      }
      done += std::get<std::size_t>(got);
    }
    return std::nullopt;
  }

  std::optional<Cut> write_all(Bytes bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const std::optional<bool> narrowed = narrow(SO_SNDTIMEO);
      if (!narrowed.has_value()) {
        return Cut::Late;
      }
      const ssize_t sent =
          ::send(stream_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent >= 0) {
        earn(static_cast<std::size_t>(sent));
        done += static_cast<std::size_t>(sent);
      } else if (errno != EINTR) {
        return timed_out() && *narrowed ? Cut::Late : Cut::Failed;
      }
    }
    return std::nullopt;
  }

 private:
  static bool timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  void earn(std::size_t bytes) {
    if (until_ != nullptr && earned_ > std::chrono::nanoseconds::zero()) {
      *until_ += earned_ * static_cast<std::int64_t>(bytes);
    }
  }

  // Before one blocking call: once less than the per-wait time-out is left until the
  // deadline, the socket's time-out `option` becomes what is left (the kernel bounds each call
  // as a whole). Whether it did; none when the deadline has passed or the socket refuses.
  std::optional<bool> narrow(int option) const {
    if (until_ == nullptr) {
      return false;
    }
    const steady_clock::duration left = *until_ - morvel_base::clock::monotonic_now();
    if (left < steady_clock::duration::zero()) {
      return std::nullopt;
    }
    if (left >= per_wait_) {
      return false;
    }
    // At the deadline itself a call may still take what is there at once.
    const auto wait = std::max(socket_timeout(left), std::chrono::microseconds(1));
    const Result<void> set =
        option == SO_RCVTIMEO ? stream_.set_read_timeout(wait) : stream_.set_write_timeout(wait);
    if (!set) {
      return std::nullopt;
    }
    return true;
  }

  tcp::Stream& stream_;
  steady_clock::time_point* until_ = nullptr;
  std::chrono::microseconds per_wait_{};
  std::chrono::nanoseconds earned_{};
};

// Writes `frame`, whose first two bytes are filled here with the length of the rest, in one
// go. Precondition: 1 to kMaxFrame bytes follow the length.
Result<void> write_prefixed(Paced& stream, std::span<std::uint8_t> frame) {
  put_length(frame.first<kLengthSize>(), frame.size() - kLengthSize);
  if (const std::optional<Cut> cut = stream.write_all(frame)) {
    return Error(sentence(*cut, kConnectionLost));
  }
  return {};
}

// Reads all of `out` before `until`, each wait bounded by the default time-out and by what
// is left; false when the stream ends, fails or is too slow. A read that completes only after
// `until` is short too.
bool read_before(tcp::Stream& stream, std::span<std::uint8_t> out, steady_clock::time_point until) {
  std::size_t done = 0;
  while (done < out.size()) {
    const steady_clock::duration left = until - morvel_base::clock::monotonic_now();
    if (left <= steady_clock::duration::zero()) {
      return false;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<steady_clock::duration>(left, kDefaultIoTimeout));
    pollfd readable{stream.fd(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    const Result<std::size_t> got = stream.read_some(out.subspan(done));
    if (!got || *got == 0) {
      return false;
    }
    done += *got;
  }
  return morvel_base::clock::monotonic_now() <= until;
}

// One handshake frame, refused at its length when it is longer than any legitimate one. A
// frame that does not arrive is a broken connection, not a wrong key: an end that closes or
// stays silent has sent nothing that could fail the check (a responder that refuses our key
// closes before its answer, so the initiator cannot tell that from a lost link either).
Result<std::vector<std::uint8_t>> read_handshake_frame(tcp::Stream& stream,
                                                       steady_clock::time_point until) {
  std::array<std::uint8_t, kLengthSize> length_bytes{};
  if (!read_before(stream, length_bytes, until)) {
    return Error(kConnectionLost);
  }
  const std::size_t length = get_length(length_bytes);
  if (length == 0) {
    return Error("Leeg netwerkframe");
  }
  if (length > kMaxHandshakeFrame) {
    return Error(kHandshakeFailed);
  }
  std::vector<std::uint8_t> body(length);
  if (!read_before(stream, body, until)) {
    return Error(kFrameCut);
  }
  return body;
}

Result<void> write_handshake_frame(tcp::Stream& stream, Bytes message,
                                   steady_clock::time_point until) {
  const steady_clock::duration left = until - morvel_base::clock::monotonic_now();
  if (left <= steady_clock::duration::zero() ||
      !stream.set_write_timeout(
          std::min(socket_timeout(left), socket_timeout(kDefaultIoTimeout)))) {
    return Error(kConnectionLost);
  }
  return frame_write(stream, message);
}

Result<void> set_both_timeouts(tcp::Stream& stream, std::chrono::microseconds timeout) {
  TRY(stream.set_read_timeout(timeout));
  TRY(stream.set_write_timeout(timeout));
  return {};
}

// Both handshake messages in the order of `role`, within `until`.
Result<noise::Transport> run_handshake(tcp::Stream& stream, Key key, Role role,
                                       std::string_view prologue, steady_clock::time_point until) {
  const Bytes prologue_bytes(reinterpret_cast<const std::uint8_t*>(prologue.data()),
                             prologue.size());
  auto created = noise::Handshake::create(role, prologue_bytes, key);
  if (!created) {
    return Error("Beveiliging kon niet starten");
  }
  noise::Handshake handshake = std::move(created).value();
  const auto write_own = [&]() -> Result<void> {
    const auto message = handshake.write_message({});
    if (!message || message->size() > kMaxHandshakeFrame) {
      return Error("Koppelen mislukt");
    }
    return write_handshake_frame(stream, *message, until);
  };
  const auto read_theirs = [&]() -> Result<void> {
    const std::vector<std::uint8_t> frame = TRY(read_handshake_frame(stream, until));
    const auto payload = handshake.read_message(frame);
    if (!payload || payload->size() > kMaxHandshakePayload) {
      return Error(kHandshakeFailed);
    }
    return {};
  };
  if (role == Role::Initiator) {
    TRY(write_own());
    TRY(read_theirs());
  } else {
    TRY(read_theirs());
    TRY(write_own());
  }
  auto transport = std::move(handshake).split();
  if (!transport) {
    return Error("Beveiliging niet gereed");
  }
  return std::move(transport).value();
}

// The done flag of one relay: the first direction to stop sets it and wakes the watchdog.
struct RelayDone {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;  // Guarded by mutex.

  void finish() {
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    wake.notify_all();
  }
};

// Shuts both sockets down once the relay is done or `timeout` has passed since the start.
void watch(RelayDone& relay, steady_clock::duration timeout, const tcp::Stream& wire,
           const tcp::Stream& plain) {
  const steady_clock::time_point end = morvel_base::clock::monotonic_now() + timeout;
  {
    std::unique_lock lock(relay.mutex);
    while (!relay.done) {
      const steady_clock::duration left = end - morvel_base::clock::monotonic_now();
      if (left <= steady_clock::duration::zero()) {
        break;
      }
      relay.wake.wait_for(lock, std::min<steady_clock::duration>(left, kWatchdogLook));
    }
  }
  wire.shutdown();
  plain.shutdown();
}

// The length of the next frame: "Netwerkverbinding onderbroken" when it cannot be read,
// "Leeg netwerkframe" for 0.
Result<std::size_t> frame_length(Paced& stream) {
  std::array<std::uint8_t, kLengthSize> length_bytes{};
  if (const std::optional<Cut> cut = stream.read_exact(length_bytes)) {
    return Error(sentence(*cut, kConnectionLost));
  }
  const std::size_t length = get_length(length_bytes);
  if (length == 0) {
    return Error("Leeg netwerkframe");
  }
  return length;
}

// One frame's body: frame_length()'s sentences, then "Netwerkframe onderbroken" when the body
// does not arrive.
Result<std::vector<std::uint8_t>> read_frame(Paced& stream) {
  const std::size_t length = TRY(frame_length(stream));
  std::vector<std::uint8_t> body(length);
  if (const std::optional<Cut> cut = stream.read_exact(body)) {
    return Error(sentence(*cut, kFrameCut));
  }
  return body;
}

// Plain stream to Wire: each read becomes one frame. Returns the bytes sent.
std::uint64_t pump(noise::CipherState& cipher, tcp::Stream& plain, tcp::Stream& wire_stream) {
  Paced wire(wire_stream);
  std::vector<std::uint8_t> block(kChunkSize);
  std::vector<std::uint8_t> frame(kLengthSize + kChunkSize + noise::kTagSize);
  std::uint64_t sent = 0;
  for (;;) {
    const Result<std::size_t> got = plain.read_some(block);
    if (!got || *got == 0) {
      return sent;
    }
    const auto sealed =
        cipher.encrypt({}, Bytes(block.data(), *got), std::span(frame).subspan(kLengthSize));
    if (!sealed || !write_prefixed(wire, std::span(frame).first(kLengthSize + *sealed))) {
      return sent;
    }
    sent += *got;
  }
}

// Wire to plain stream, until a frame fails, decrypts to nothing or cannot be written.
std::uint64_t deliver(noise::CipherState& cipher, tcp::Stream& wire_stream, tcp::Stream& plain) {
  Paced wire(wire_stream);
  std::uint64_t received = 0;
  for (;;) {
    const auto frame = read_frame(wire);
    if (!frame || frame->size() < noise::kTagSize) {
      return received;
    }
    std::vector<std::uint8_t> block(frame->size() - noise::kTagSize);
    const auto opened = cipher.decrypt({}, *frame, block);
    if (!opened || *opened == 0 || !plain.write_all(Bytes(block.data(), *opened))) {
      return received;
    }
    received += *opened;
  }
}

// What reading on past a frame found of the next one: its length, or the failure that is the
// next frame's own, to be reported in its turn.
struct Ahead {
  std::optional<std::string_view> problem;
  std::size_t length = 0;
};

// Reads the `rest` bytes that remain of a frame into the front of `out` and behind them the
// next frame's length and its first byte (three more bytes), so that a frame costs one read
// instead of two. A frame whose rest does not arrive fails with "Netwerkframe onderbroken";
// what goes wrong after it belongs to the next frame and comes back as Ahead::problem, with
// the sentences frame_read() would give (a length of 0 without waiting for more).
// Precondition: `out` holds exactly rest + 3 bytes.
Result<Ahead> read_with_next(Paced& stream, std::span<std::uint8_t> out, std::size_t rest) {
  const std::size_t length_at = rest;
  std::size_t done = 0;
  while (done < out.size()) {
    if (done >= length_at + kLengthSize &&
        get_length(out.subspan(length_at).first<kLengthSize>()) == 0) {
      return Ahead{"Leeg netwerkframe", 0};
    }
    const auto got = stream.read_some(out.subspan(done));
    if (const Cut* cut = std::get_if<Cut>(&got)) {
      if (done < length_at) {
        return Error(sentence(*cut, kFrameCut));
      }
      if (*cut == Cut::Late) {
        return Ahead{kTooLate, 0};
      }
      return Ahead{done < length_at + kLengthSize ? kConnectionLost : kFrameCut, 0};
    }
    done += std::get<std::size_t>(got);
  }
  const std::size_t length = get_length(out.subspan(length_at).first<kLengthSize>());
  if (length == 0) {
    return Ahead{"Leeg netwerkframe", 0};
  }
  return Ahead{std::nullopt, length};
}

// Whether a frame of `frame_size` bytes carries a chunk that fits after `message_size` bytes.
bool joins(std::size_t frame_size, std::size_t message_size) {
  return frame_size >= noise::kTagSize + 2 &&
         message_size + (frame_size - noise::kTagSize - 1) <= kMessageLimit;
}

// The answer to a frame of which nothing can join the message: only whether it is authentic
// under `nonce` decides the sentence.
Error refusal(const noise::CipherState& cipher, std::uint64_t nonce, Bytes frame) {
  std::vector<std::uint8_t> plaintext(
      frame.size() >= noise::kTagSize ? frame.size() - noise::kTagSize : 0);
  if (!cipher.decrypt_at(nonce, {}, frame, plaintext, {})) {
    return Error(kNotAuthentic);
  }
  return Error(kInvalid);
}

bool writable_array(const boost::json::array& array) {
  return std::all_of(array.begin(), array.end(), detail::writable);
}

}  // namespace

namespace detail {

bool writable(const boost::json::value& value) {
  if (const double* number = value.if_double()) {
    return std::isfinite(*number);
  }
  if (const boost::json::array* array = value.if_array()) {
    return writable_array(*array);
  }
  if (const boost::json::object* object = value.if_object()) {
    return std::all_of(
        object->begin(), object->end(),
        [](const boost::json::key_value_pair& member) { return writable(member.value()); });
  }
  return true;
}

morvel_base::Error not_recognised() { return Error("Netwerkgegevens niet herkend"); }

}  // namespace detail

Result<void> frame_write(tcp::Stream& stream, Bytes body) {
  if (body.size() > kMaxFrame) {
    return Error("Netwerkframe te groot");
  }
  std::vector<std::uint8_t> frame(kLengthSize + body.size());
  std::copy(body.begin(), body.end(), frame.begin() + kLengthSize);
  Paced paced(stream);
  return write_prefixed(paced, frame);
}

Result<std::vector<std::uint8_t>> frame_read(tcp::Stream& stream) {
  Paced paced(stream);
  return read_frame(paced);
}

MessageText::MessageText(MessageText&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MessageText& MessageText::operator=(MessageText&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void MessageText::reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) {
    std::memcpy(bytes.get(), bytes_.get(), size_);
  }
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

std::span<std::uint8_t> MessageText::extend(std::size_t count) {
  if (count > capacity_ - size_) {
    reserve(std::max(size_ + count, 2 * capacity_));  // Doubling: each byte moves O(1) times.
  }
  const std::span<std::uint8_t> tail(reinterpret_cast<std::uint8_t*>(bytes_.get()) + size_, count);
  size_ += count;
  return tail;
}

Wire::Wire(tcp::Stream stream, noise::Transport transport, steady_clock::time_point deadline)
    : stream_(std::move(stream)), transport_(std::move(transport)), deadline_(deadline) {}
Wire::Wire(Wire&&) noexcept = default;
Wire& Wire::operator=(Wire&&) noexcept = default;
Wire::~Wire() = default;

Result<Wire> Wire::connect_domain(tcp::Stream stream, Key key, Role role, std::string_view prologue,
                                  steady_clock::duration deadline) {
  const steady_clock::time_point until = morvel_base::clock::monotonic_now() + kHandshakeLimit;
  if (!stream.set_blocking()) {
    return Error("Netwerkmodus kon niet worden ingesteld");
  }
  if (!set_both_timeouts(stream, kDefaultIoTimeout)) {
    return Error("Netwerktimeout mislukt");
  }
  if (prologue.size() > noise::kMaxMessage) {
    return Error("Protocol ongeldig");
  }
  noise::Transport transport = TRY(run_handshake(stream, key, role, prologue, until));
  // The handshake narrowed the write time-out to what was left of its limit.
  if (!set_both_timeouts(stream, kDefaultIoTimeout)) {
    return Error("Netwerktimeout mislukt");
  }
  const steady_clock::time_point end = morvel_base::clock::monotonic_now() + deadline;
  return Wire(std::move(stream), std::move(transport), end);
}

Result<Wire> Wire::connect(tcp::Stream stream, Key key, Role role) {
  Wire wire = TRY(connect_domain(std::move(stream), key, role, kPeerPrologue));
  wire.earned_per_byte_ = kPeerEarnedPerByte;
  return wire;
}

Result<void> Wire::set_io_timeout(std::chrono::microseconds timeout) {
  if (!set_both_timeouts(stream_, timeout)) {
    return Error("Tunnel kon niet starten");
  }
  io_timeout_ = timeout;
  return {};
}

Result<Cancellation> Wire::cancellation() const {
  auto duplicate = stream_.duplicate();
  if (!duplicate) {
    return Error(kTunnelUnavailable);
  }
  return Cancellation(std::move(duplicate).value());
}

Result<void> Wire::check() const {
  if (morvel_base::clock::monotonic_now() > deadline_) {
    return Error("Synchronisatie duurde te lang");
  }
  return {};
}

Result<void> Wire::send_text(std::string_view json_text) {
  if (json_text.size() > kMessageLimit) {
    return Error("Netwerkbericht te groot");
  }
  if (json_text.empty()) {
    return Error("Netwerkgegevens ongeldig");
  }
  if (broken_.has_value()) {
    return Error(*broken_);
  }
  Result<void> sent = send_frames(json_text);
  if (!sent.has_value()) {
    broken_ = sent.error();
  }
  return sent;
}

Result<void> Wire::send_frames(std::string_view json_text) {
  const Bytes text(reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size());
  if (frame_count(text.size()) >= kSideBySideFrom) {
    return send_side_by_side(text);
  }
  Paced stream(stream_, deadline_, io_timeout_, earned_per_byte_);
  std::vector<std::uint8_t> frame(kLengthSize + 1 + kChunkSize + noise::kTagSize);
  for (std::size_t offset = 0;; offset += kChunkSize) {
    TRY(check());
    const Bytes piece = text.subspan(offset, std::min(kChunkSize, text.size() - offset));
    const std::uint8_t flag = offset + piece.size() == text.size() ? 1 : 0;
    const auto sealed =
        transport_.send.encrypt({}, Bytes(&flag, 1), piece, std::span(frame).subspan(kLengthSize));
    if (!sealed) {
      return Error("Versleutelen mislukt");
    }
    TRY(write_prefixed(stream, std::span(frame).first(kLengthSize + *sealed)));
    if (flag == 1) {
      return {};
    }
  }
}

Result<void> Wire::send_side_by_side(std::span<const std::uint8_t> text) {
  const std::size_t frames = frame_count(text.size());
  const std::uint64_t first_nonce = transport_.send.nonce();
  if (!transport_.send.advance(frames)) {
    return Error("Versleutelen mislukt");
  }
  // Job j seals frames j * kFramesPerJob onwards back to back into slot j % jobs_ahead, which
  // is free again once job j - jobs_ahead is written. Every frame but the message's last one
  // is full, so each frame's place in its slot follows from its number.
  constexpr std::size_t kFullFrame = kLengthSize + 1 + kChunkSize + noise::kTagSize;
  const std::size_t jobs = (frames + kFramesPerJob - 1) / kFramesPerJob;
  const std::size_t jobs_ahead = std::min(kFramesAhead / kFramesPerJob, jobs);
  const FrameSlots slots(jobs_ahead * kFramesPerJob);
  std::array<std::size_t, kFramesAhead / kFramesPerJob> job_sizes{};
  const noise::CipherState& cipher = transport_.send;
  ordered_jobs::OrderedJobs helpers(helper_count(), "morvel-wire-seal");
  Paced stream(stream_, deadline_, io_timeout_, earned_per_byte_);
  const auto seal = [&](std::size_t job) {
    helpers.submit([&, job]() -> Result<void> {
      const std::span<std::uint8_t> slot =
          slots.slots((job % jobs_ahead) * kFramesPerJob, kFramesPerJob);
      std::size_t at = 0;
      for (std::size_t i = job * kFramesPerJob; i < std::min(frames, (job + 1) * kFramesPerJob);
           ++i) {
        const std::size_t offset = i * kChunkSize;
        const Bytes piece = text.subspan(offset, std::min(kChunkSize, text.size() - offset));
        const std::uint8_t flag = i + 1 == frames ? 1 : 0;
        const auto sealed = cipher.encrypt_at(first_nonce + i, {}, Bytes(&flag, 1), piece,
                                              slot.subspan(at + kLengthSize, kFullFrame));
        if (!sealed) {
          return Error("Versleutelen mislukt");
        }
        put_length(slot.subspan(at).first<kLengthSize>(), *sealed);
        at += kLengthSize + *sealed;
      }
      job_sizes[job % jobs_ahead] = at;
      return {};
    });
  };
  for (std::size_t job = 0; job < jobs_ahead; ++job) {
    seal(job);
  }
  for (std::size_t job = 0; job < jobs; ++job) {
    TRY(helpers.wait(job));
    // One write for the job's frames, each of which has passed the deadline check.
    for (std::size_t i = job * kFramesPerJob; i < std::min(frames, (job + 1) * kFramesPerJob);
         ++i) {
      TRY(check());
    }
    const std::span<std::uint8_t> slot =
        slots.slots((job % jobs_ahead) * kFramesPerJob, kFramesPerJob);
    if (const std::optional<Cut> cut = stream.write_all(slot.first(job_sizes[job % jobs_ahead]))) {
      return Error(sentence(*cut, kConnectionLost));
    }
    if (job + jobs_ahead < jobs) {
      seal(job + jobs_ahead);  // Into the slot just written.
    }
  }
  return {};
}

Result<MessageText> Wire::read_text() {
  if (broken_.has_value()) {
    return Error(*broken_);
  }
  Result<MessageText> read = read_frames();
  if (!read.has_value()) {
    broken_ = read.error();
  }
  return read;
}

Result<MessageText> Wire::read_frames() {
  MessageText message;
  Paced stream(stream_, deadline_, io_timeout_, earned_per_byte_);
  for (std::size_t frames = 0; frames + 1 < kSideBySideFrom; ++frames) {
    TRY(check());
    const std::vector<std::uint8_t> frame = TRY(read_frame(stream));
    if (!joins(frame.size(), message.size())) {
      return refusal(transport_.receive, transport_.receive.nonce(), frame);
    }
    const std::size_t plain_size = frame.size() - noise::kTagSize;
    // The chunk is decrypted straight onto the end of the message, the flag beside it.
    std::uint8_t flag = 0;
    const std::span<std::uint8_t> tail = message.extend(plain_size - 1);
    if (!transport_.receive.decrypt({}, frame, std::span(&flag, 1), tail)) {
      return Error(kNotAuthentic);
    }
    if (flag > 1) {
      return Error(kInvalid);
    }
    if (flag == 1) {
      return message;
    }
  }
  return read_side_by_side(std::move(message));
}

Result<MessageText> Wire::read_side_by_side(MessageText start) {
  MessageText message = std::move(start);
  // Helpers write into the text while it grows here, so it must never move: joins() keeps it
  // within the limit, and so within what is reserved.
  message.reserve(kMessageLimit);
  const std::uint64_t first_nonce = transport_.receive.nonce();
  const noise::CipherState& cipher = transport_.receive;
  // Frame k is read into slot k % kFramesAhead, free again once the job that opened frame
  // k - kFramesAhead has run.
  const FrameSlots slots(kFramesAhead);
  // A frame read but not yet handed to a helper, and where its chunk goes in the text.
  struct Opening {
    std::uint64_t nonce;
    Bytes frame;
    std::span<std::uint8_t> tail;
  };
  std::vector<Opening> batch;
  batch.reserve(kFramesPerJob);
  ordered_jobs::OrderedJobs helpers(helper_count(), "morvel-wire-open");
  Paced stream(stream_, deadline_, io_timeout_, earned_per_byte_);
  std::size_t handed = 0;
  std::size_t taken = 0;
  const auto hand_over = [&] {
    if (batch.empty()) {
      return;
    }
    helpers.submit([&cipher, frames = batch]() -> Result<void> {
      for (const Opening& opening : frames) {
        std::uint8_t flag = 0;
        if (!cipher.decrypt_at(opening.nonce, {}, opening.frame, std::span(&flag, 1),
                               opening.tail)) {
          return Error(kNotAuthentic);
        }
        if (flag > 1) {
          return Error(kInvalid);
        }
      }
      return {};
    });
    batch.clear();
    ++handed;
  };
  const auto take_until = [&](std::size_t jobs) -> Result<void> {
    while (taken < jobs) {
      TRY(helpers.wait(taken++));
    }
    return {};
  };
  // The first failure among the frames read so far: it came before anything noticed here.
  const auto earlier = [&]() -> Result<void> {
    hand_over();
    return take_until(handed);
  };
  const auto fail = [&](std::string_view sentence) -> Result<MessageText> {
    TRY(earlier());
    return Error(sentence);
  };
  // The next frame's length and first byte, read with the frame before it.
  Ahead ahead;
  std::uint8_t ahead_first = 0;
  for (std::size_t k = 0;; ++k) {
    const std::uint64_t nonce = first_nonce + k;
    if (const Result<void> in_time = check(); !in_time) {
      return fail(in_time.error());
    }
    if (k >= kFramesAhead) {
      TRY(take_until((k - kFramesAhead) / kFramesPerJob + 1));
    }
    if (k == 0) {
      std::array<std::uint8_t, kLengthSize + 1> first{};
      const Result<Ahead> got = read_with_next(stream, first, 0);
      if (!got) {
        return fail(got.error());
      }
      ahead = *got;
      ahead_first = first[kLengthSize];
    }
    if (ahead.problem.has_value()) {
      return fail(*ahead.problem);
    }
    const std::span<std::uint8_t> slot = slots[k % kFramesAhead];
    const std::size_t length = ahead.length;
    slot[0] = ahead_first;
    const Bytes frame = slot.first(length);
    const std::span<std::uint8_t> rest = slot.subspan(1, length - 1);
    if (!joins(length, message.size())) {
      if (const std::optional<Cut> cut = stream.read_exact(rest)) {
        return fail(sentence(*cut, kFrameCut));
      }
      TRY(earlier());
      return refusal(cipher, nonce, frame);
    }
    const std::size_t plain_size = length - noise::kTagSize;
    // Whether more frames follow decides whether to read on, before the frame is checked: a
    // frame after the last one belongs to the next message and may never come. The flag is
    // the first byte, so it is known before the rest of the frame is read.
    const auto flag_unverified = transport_.receive.first_byte_unverified(nonce, {}, frame);
    if (!flag_unverified || *flag_unverified != 0) {
      if (const std::optional<Cut> cut = stream.read_exact(rest)) {
        return fail(sentence(*cut, kFrameCut));
      }
      if (!flag_unverified) {
        return fail(kNotAuthentic);
      }
    } else {
      const Result<Ahead> got = read_with_next(stream, slot.subspan(1, length + 2), length - 1);
      if (!got) {
        return fail(got.error());
      }
      ahead = *got;
      ahead_first = slot[length + kLengthSize];
    }
    batch.push_back(Opening{nonce, frame, message.extend(plain_size - 1)});
    if (*flag_unverified != 0) {
      TRY(earlier());
      // Authentic now, so the flag read early was the real one.
      if (*flag_unverified != 1 || !transport_.receive.advance(k + 1)) {
        return Error(kInvalid);
      }
      return message;
    }
    if (batch.size() == kFramesPerJob) {
      hand_over();
    }
  }
}

Result<Counts> Wire::pipe(Wire wire, tcp::Stream plain, steady_clock::duration timeout) {
  const std::chrono::microseconds socket_limit = socket_timeout(timeout);
  if (timeout <= steady_clock::duration::zero() || !set_both_timeouts(wire.stream_, socket_limit) ||
      !set_both_timeouts(plain, socket_limit)) {
    return Error(kTunnelUnavailable);
  }
  auto pump_wire = wire.stream_.duplicate();
  auto pump_plain = plain.duplicate();
  auto watch_wire = wire.stream_.duplicate();
  auto watch_plain = plain.duplicate();
  if (!pump_wire || !pump_plain || !watch_wire || !watch_plain) {
    return Error(kTunnelUnavailable);
  }
  RelayDone relay;
  std::uint64_t sent = 0;
  // Each direction has its own cipher state, so the two never wait for each other.
  noise::CipherState& send_cipher = wire.transport_.send;
  // Without either thread the relay cannot run: the call fails and both connections close
  // as `wire` and `plain` go.
  Result<std::jthread> watchdog = morvel_base::threads::try_start_thread(
      "morvel-relay-dog", [&] { watch(relay, timeout, *watch_wire, *watch_plain); });
  if (!watchdog.has_value()) {
    return Error(kTunnelUnavailable);
  }
  Result<std::jthread> pumping = morvel_base::threads::try_start_thread("morvel-relay", [&] {
    sent = pump(send_cipher, *pump_plain, *pump_wire);
    relay.finish();
  });
  if (!pumping.has_value()) {
    relay.finish();  // The watchdog ends at once.
    watchdog->join();
    return Error(kTunnelUnavailable);
  }
  const std::uint64_t received = deliver(wire.transport_.receive, wire.stream_, plain);
  relay.finish();
  watchdog->join();
  pumping->join();
  return Counts{sent, received};
}

}  // namespace morvel_network::wire
