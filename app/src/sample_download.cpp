#include "app/src/sample_download.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "network/src/curl_handle.h"
#include "network/src/https.h"

namespace morvel_setlist_app_lib::sample_download {
namespace {

using morvel_base::Error;
using morvel_network::curl_handle::set;
using morvel_network::curl_handle::status_of;

namespace local_audio = morvel_output::local_audio;

// How long one wait for the socket lasts before libcurl looks at its timers again.
constexpr int kPollMs = 250;

struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;

bool catalogued(const Clip& clip) {
  const std::vector<Clip>& catalog = local_audio::catalog();
  return std::any_of(catalog.begin(), catalog.end(), [&](const Clip& entry) {
    return entry.file == clip.file && entry.sha256 == clip.sha256 && entry.bytes == clip.bytes;
  });
}

// One GET driven through a multi handle, so that the body comes in only as fast as the
// reader takes it: libcurl hands over one piece at a time, and the transfer pauses while a
// piece waits unread. Not thread-safe; used by one thread at a time.
class Transfer final : public ByteStream {
 public:
  // The set-up of a GET of `url` with `token`; kClientFailed when libcurl refuses a step.
  static Result<std::unique_ptr<Transfer>> start(const std::string& url, const std::string& token,
                                                 const Transport& transport);
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the transfer until body bytes wait unread or it ended.
  void pump();
  CURL* handle() const { return prepared_.handle.get(); }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  Transfer() = default;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
  void collect();
  bool holding() const { return taken_ < held_.size(); }

  // The easy handle with the lists it points to.
  morvel_network::https::Prepared prepared_;
  MultiHandle multi_;   // Cleaned up before the easy handle, which the destructor takes off it.
  bool added_ = false;  // The easy handle is on multi_.
  std::vector<std::uint8_t> held_;  // The piece libcurl gave last.
  std::size_t taken_ = 0;           // How much of held_ the reader took.
  bool paused_ = false;             // libcurl keeps a piece until it is unpaused.
  bool done_ = false;
  CURLcode result_ = CURLE_OK;  // Meaningful once done_.
};

Result<std::unique_ptr<Transfer>> Transfer::start(const std::string& url, const std::string& token,
                                                  const Transport& transport) {
  std::unique_ptr<Transfer> transfer(new Transfer());
  namespace https = morvel_network::https;
  https::Request request;
  request.url = url;
  // The body is asked for as it is stored: no encoding to undo, so a stated length is the
  // file's size.
  request.headers = {"Accept: audio/wav", "Accept-Encoding: identity",
                     "Authorization: Bearer " + token};
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;
  request.transport = transport;
  std::optional<https::Prepared> prepared =
      https::prepare(request, &Transfer::on_body, static_cast<void*>(transfer.get()));
  if (!prepared.has_value()) {
    return Error(kClientFailed);
  }
  transfer->prepared_ = std::move(*prepared);
  transfer->multi_.reset(curl_multi_init());
  if (transfer->multi_ == nullptr ||
      curl_multi_add_handle(transfer->multi_.get(), transfer->handle()) != CURLM_OK) {
    return Error(kClientFailed);
  }
  transfer->added_ = true;
  return transfer;
}

Transfer::~Transfer() {
  if (added_) {
    curl_multi_remove_handle(multi_.get(), handle());
  }
}

// Called by libcurl with each piece of the body, once the status and headers are in. An
// error page is not read at all; a piece that comes while the last one waits unread pauses
// the transfer, and libcurl hands it over again after the unpause.
std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count,
                              void* user) noexcept {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;  // libcurl always passes size 1.
  if (status_of(transfer.handle()) != 200) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.holding()) {
    transfer.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  try {
    transfer.held_.assign(data, data + length);
  } catch (const std::exception&) {  // Out of memory: only this download ends.
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.taken_ = 0;
  return length;
}

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = message->data.result;
    }
  }
}

void Transfer::pump() {
  while (!holding() && !done_) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return;
    }
    collect();
    if (holding() || done_) {
      return;
    }
    if (curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
      done_ = true;
      result_ = CURLE_RECV_ERROR;
      return;
    }
  }
}

Result<std::size_t> Transfer::read(std::span<std::uint8_t> buffer) {
  if (!holding()) {
    held_.clear();
    taken_ = 0;
    if (paused_) {
      paused_ = false;
      // May hand over the kept piece at once, through on_body.
      if (curl_easy_pause(handle(), CURLPAUSE_CONT) != CURLE_OK) {
        return Error(local_audio::kBrokenOff);
      }
    }
    pump();
  }
  if (holding()) {
    const std::size_t count = std::min(buffer.size(), held_.size() - taken_);
    std::memcpy(buffer.data(), held_.data() + taken_, count);
    taken_ += count;
    return count;
  }
  if (result_ != CURLE_OK) {
    return Error(local_audio::kBrokenOff);  // Cut short, timed out, or longer than announced.
  }
  return std::size_t{0};
}

// The sentence of a response other than 200.
std::string refusal(long status) {
  switch (status) {
    case 401:
    case 403:
      return std::string(kRevoked);
    case 404:
    case 503:
      return std::string(kNotReady);
    default:
      return std::string(kStatusPrefix) + std::to_string(status) + std::string(kStatusSuffix);
  }
}

bool wrong_length(CURL* handle, std::uint64_t bytes) {
  curl_off_t length = -1;  // -1: no length stated.
  return curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
         length >= 0 && static_cast<std::uint64_t>(length) != bytes;
}

}  // namespace

Result<std::unique_ptr<ByteStream>> fetch(const Clip& clip, const std::optional<std::string>& token,
                                          const Transport& transport) {
  if (!token.has_value()) {
    return Error(kNotLinked);
  }
  if (!catalogued(clip)) {
    return Error(kUnknownFile);
  }
  // The file name is a catalogue name ("MVL_", six letters or digits, ".wav"): safe in a path
  // as it stands.
  const std::string url =
      std::string(morvel_cloud::kServiceOrigin) + std::string(kSamplesPath) + clip.file;
  std::unique_ptr<Transfer> transfer = TRY(Transfer::start(url, *token, transport));
  transfer->pump();  // Until the first body bytes or the end: the status and headers are in.
  const long status = status_of(transfer->handle());
  if (status == 0) {
    return Error(kUnreachable);
  }
  if (status != 200) {
    return Error(refusal(status));
  }
  if (wrong_length(transfer->handle(), clip.bytes)) {
    return Error(kWrongSize);
  }
  return std::unique_ptr<ByteStream>(std::move(transfer));
}

}  // namespace morvel_setlist_app_lib::sample_download
