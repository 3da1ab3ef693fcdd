// The writing side of a TLS stream once its StreamWriter is its only writer (an upgraded
// HTTP/1.1 connection, an HTTP/2 one): a piece is sealed into its TLS records in memory and
// the records go out through the socket in as few sends as the socket takes, where the
// stream's own engine would write one record a send, each with its own completion. What
// the engine seals by itself (an alert while it reads, the answer to a browser's key update
// with the next piece) lands in the same memory after what was sealed before, so every
// record leaves in the order it was sealed. Lives on the connection's strand: every method
// is called there only.
//
//   RecordStream records(tls);
//   records.take_over();  // Once nothing else writes to the stream.
//   StreamWriter<RecordStream> writer(records, strand, kWriteLimit);
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace morvel_browser_bridge::web {

namespace detail {

// Sealed bytes beyond which the engine's own writes fail (and its read with them): what the
// engine seals by itself while its peer does not read cannot grow without a bound.
inline constexpr std::size_t kSealedLimit = 1 << 20;

// What the TLS engine writes, as a BIO hands it over: `write(data, size)` takes it, and
// answers the bytes taken or -1.
template <typename Sink>
BIO_METHOD* sealed_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morvel sealed records");
    if (made != nullptr) {
      BIO_meth_set_write(made, [](BIO* bio, const char* data, int size) {
        return static_cast<Sink*>(BIO_get_data(bio))->take_sealed(data, size);
      });
      BIO_meth_set_ctrl(made, [](BIO*, int command, long, void*) -> long {
        return command == BIO_CTRL_FLUSH ? 1 : 0;
      });
    }
    return made;
  }();
  return method;
}

}  // namespace detail

template <typename TlsStream>
class RecordStream {
 public:
  explicit RecordStream(TlsStream& tls) : tls_(tls) {}
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Called (inside the engine's read) when the engine sealed records by itself: they wait
  // until send_sealed() or the next write takes them.
  std::function<void()> engine_sealed;

  // For the lowest layer (the socket that the write limit closes).
  TlsStream& next_layer() { return tls_; }

  // From now on this writes the records. Only once nothing else writes: the stream's engine
  // holds no output, and no write of its own is in flight. False (the engine goes on
  // writing) when it cannot.
  bool take_over() {
    if (taken_) {
      return true;
    }
    SSL* ssl = tls_.native_handle();
    BIO* engine_side = SSL_get_wbio(ssl);
    BIO_METHOD* method = detail::sealed_method<RecordStream>();
    if (engine_side == nullptr || BIO_ctrl_wpending(engine_side) != 0 || method == nullptr) {
      return false;
    }
    boost::system::error_code error;
    socket().non_blocking(true, error);
    if (error) {
      return false;
    }
    BIO* own = BIO_new(method);
    if (own == nullptr) {
      return false;
    }
    BIO_set_data(own, this);
    BIO_set_init(own, 1);
    // The engine's side stays the read side; the write side now seals here.
    SSL_set0_wbio(ssl, own);
    // The buffers stay with the connection rather than going back for every record.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    taken_ = true;
    return true;
  }

  // Sealed bytes the socket has not taken yet.
  bool waiting() const { return sent_ < sealed_.size(); }

  // Writes `piece` whole: sealed, and sent with what was sealed before it. The piece's size
  // once all of it left; before take_over(), what the stream's engine wrote of it.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_records(
      boost::asio::const_buffer piece) {
    if (!taken_) {
      co_return co_await tls_.async_write_some(piece,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (waiting()) {
      if (const boost::system::error_code before = co_await send_sealed(); before) {
        co_return std::tuple{before, std::size_t{0}};
      }
    }
    if (!seal(piece)) {
      co_return std::tuple{boost::system::error_code(boost::asio::error::fault), std::size_t{0}};
    }
    const boost::system::error_code sent = co_await send_sealed();
    co_return std::tuple{sent, sent ? std::size_t{0} : piece.size()};
  }

  // Sends what is sealed, what the engine seals meanwhile too; an error once the socket
  // failed or closed.
  boost::asio::awaitable<boost::system::error_code> send_sealed() {
    while (sent_ < sealed_.size()) {
      boost::system::error_code error;
      const std::size_t sent = socket().write_some(
          boost::asio::buffer(sealed_.data() + sent_, sealed_.size() - sent_), error);
      if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        const auto [waited] =
            co_await socket().async_wait(boost::asio::ip::tcp::socket::wait_write,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (waited) {
          co_return waited;
        }
        continue;
      }
      if (error) {
        co_return error;
      }
      sent_ += sent;
    }
    sealed_.clear();
    sent_ = 0;
    co_return boost::system::error_code();
  }

  // The BIO's write: what the engine sealed, appended behind what waits; -1 past the limit.
  int take_sealed(const char* data, int size) {
    if (size < 0 || sealed_.size() + static_cast<std::size_t>(size) > detail::kSealedLimit) {
      return -1;
    }
    sealed_.append(data, static_cast<std::size_t>(size));
    if (!sealing_ && engine_sealed) {
      engine_sealed();
    }
    return size;
  }

 private:
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(tls_).socket(); }

  // Seals all of `piece` into records behind what waits.
  bool seal(boost::asio::const_buffer piece) {
    SSL* ssl = tls_.native_handle();
    const char* data = static_cast<const char*>(piece.data());
    std::size_t left = piece.size();
    ERR_clear_error();
    sealing_ = true;
    while (left > 0) {
      const int written =
          SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
      if (written <= 0) {
        ERR_clear_error();
        sealing_ = false;
        return false;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    sealing_ = false;
    return true;
  }

  TlsStream& tls_;
  bool taken_ = false;
  bool sealing_ = false;  // Inside seal(): what the engine writes is the piece's.
  std::string sealed_;    // Records not yet sent, from sent_ on.
  std::size_t sent_ = 0;  // Bytes of sealed_ the socket took.
};

}  // namespace morvel_browser_bridge::web
