// The one writer of a connection's byte stream (TLS or plain TCP): bytes leave in the order
// they were queued, never two writes at once, and a peer that takes nothing for the write
// limit is cut off (the stream is closed, which ends its reads too). Reports every piece
// that left, so that a sender waiting for room can go on. Lives on the connection's strand:
// every method is called there only.
//
//   StreamWriter<TlsStream> writer(stream, strand, kWriteLimit);
//   writer.queue(bytes);
//   if (!writer.busy()) co_spawn(strand, keep_alive_then(writer.drain(on_progress)), detached);
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace morvel_browser_bridge::web {

// Bytes on their way to a peer: owned, or a shared buffer from `start` on (a framed message
// that is also kept to be sent again, so it is copied neither into the queue nor for the copy
// that stays).
struct OutBytes {
  std::string owned;
  std::shared_ptr<const std::string> shared;
  std::size_t start = 0;

  std::string_view view() const {
    return shared ? std::string_view(*shared).substr(start) : std::string_view(owned);
  }
};

template <typename Stream>
class StreamWriter {
 public:
  // `executor` is the connection's strand.
  StreamWriter(Stream& stream, const boost::asio::any_io_executor& executor,
               std::chrono::steady_clock::duration limit)
      : stream_(stream),
        limit_(limit),
        deadline_(std::make_shared<boost::asio::steady_timer>(executor)),
        alive_(std::make_shared<bool>(true)) {}
  ~StreamWriter() {
    *alive_ = false;
    deadline_->cancel();
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void queue(std::string_view bytes) {
    if (!out_.empty() && !out_.back().shared) {
      out_.back().owned.append(bytes);
    } else {
      out_.push_back(OutBytes{std::string(bytes), nullptr, 0});
    }
    waiting_ += bytes.size();
  }
  // A whole message frame is taken as it is: a library reply is megabytes.
  void queue(std::string&& bytes) {
    waiting_ += bytes.size();
    if (!out_.empty() && !out_.back().shared && !out_.back().owned.empty()) {
      out_.back().owned.append(bytes);
    } else {
      out_.push_back(OutBytes{std::move(bytes), nullptr, 0});
    }
  }
  // The bytes of `buffer` from `start` on, written from where they are.
  void queue(std::shared_ptr<const std::string> buffer, std::size_t start) {
    waiting_ += buffer->size() - start;
    out_.push_back(OutBytes{{}, std::move(buffer), start});
  }
  // Bytes the peer has not taken yet.
  std::size_t queued() const { return waiting_ + sending_.view().size() - sent_; }
  bool busy() const { return writing_; }
  // Drops what waits; a write in flight ends with the stream.
  void clear() {
    out_.clear();
    waiting_ = 0;
  }

  // Writes until nothing is queued; `progress` after every piece. False when a write failed
  // or the limit passed without progress (the stream is then closed). The caller keeps the
  // stream and this writer alive until it returns, and starts it only when not busy().
  boost::asio::awaitable<bool> drain(const std::function<void()>& progress) {
    writing_ = true;
    bool ok = true;
    while (ok && queued() > 0) {
      if (sent_ == sending_.view().size()) {
        // The next piece leaves the queue, so that what is queued meanwhile never moves the
        // bytes a write is reading.
        sending_ = std::move(out_.front());
        out_.pop_front();
        waiting_ -= sending_.view().size();
        sent_ = 0;
      }
      last_progress_ = std::chrono::steady_clock::now();
      watch();
      const std::string_view bytes = sending_.view();
      const std::size_t piece = std::min(bytes.size() - sent_, kPiece);
      const boost::asio::const_buffer out(bytes.data() + sent_, piece);
      boost::system::error_code error;
      std::size_t written = 0;
      if constexpr (requires { stream_.write_records(out); }) {
        // A stream that seals its own records takes the piece whole.
        std::tie(error, written) = co_await stream_.write_records(out);
      } else {
        std::tie(error, written) = co_await stream_.async_write_some(
            out, boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      if (error) {
        ok = false;
        break;
      }
      sent_ += written;
      if (progress) {
        progress();
      }
    }
    // The deadline stays armed: re-arming it for each drain costs a timer's cancel and
    // insertion per reply. When it fires with nothing being written, it stops.
    if (!ok) {
      clear();
    }
    sending_ = OutBytes{};  // Written, or dropped with the stream.
    sent_ = 0;
    writing_ = false;
    co_return ok;
  }

 private:
  static constexpr std::size_t kPiece = 256 * 1024;

  // One timer for the whole drain: it fires at the last progress plus the limit, and closes
  // the stream when no piece left meanwhile.
  void watch() {
    const auto until = last_progress_ + limit_;
    if (watching_until_ != std::chrono::steady_clock::time_point{}) {
      return;  // Armed; it looks at last_progress_ when it fires.
    }
    watching_until_ = until;
    deadline_->expires_at(until);
    deadline_->async_wait([this, alive = alive_](const boost::system::error_code& error) {
      if (!*alive) {
        return;
      }
      watching_until_ = {};
      if (error || !writing_) {
        return;  // Nothing is being written: nothing to watch until the next drain.
      }
      if (std::chrono::steady_clock::now() - last_progress_ >= limit_) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).socket().close(ignored);
        return;
      }
      watch();
    });
  }

  Stream& stream_;
  std::chrono::steady_clock::duration limit_;
  std::shared_ptr<boost::asio::steady_timer> deadline_;
  std::shared_ptr<bool> alive_;  // False once the writer is gone: a late deadline does nothing.
  std::deque<OutBytes> out_;     // Bytes not yet handed to a write, in order.
  std::size_t waiting_ = 0;      // The bytes of out_ together.
  OutBytes sending_;             // The bytes being written; `sent_` of them are out.
  std::size_t sent_ = 0;
  bool writing_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  // The deadline armed, while a drain runs and after it until the deadline fires; zero: none.
  std::chrono::steady_clock::time_point watching_until_;
};

}  // namespace morvel_browser_bridge::web
