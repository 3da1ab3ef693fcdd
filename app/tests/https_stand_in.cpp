/*
 * Serves canned bytes over TLS on a loopback port, so that client code can be tested against a
 * real handshake and real HTTP framing. The constructor makes a certificate, loads it into the TLS
 * context, binds, and only then starts the thread that runs the accept loop. Test threads and that
 * loop share the answer, the hook and the list of seen requests under one mutex, while an atomic
 * flag plus a wake-up connection ends the loop. The free functions at the end build raw answers,
 * with true, false or absent lengths, and find a port that refuses connections.
 */
#include "app/tests/https_stand_in.h"

// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers, where its invariants keep the pointers set).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

namespace morvel_setlist_app_lib::testing_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kHost = "app.morvel.nl";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

struct Pem {
  std::string certificate;
  std::string key;
};

// Copies the text out of a memory BIO. BIO_CTRL_INFO yields a pointer into the BIO's own buffer,
// so the string has to be made while the BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_ctrl(bio, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
  return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length))
                                       : std::string();
}

// A self-signed P-256 certificate for kHost, valid from an hour ago for a
// day.
std::optional<Pem> make_certificate() {
  const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const Certificate certificate(X509_new());
  if (key == nullptr || certificate == nullptr) {
    return std::nullopt;
  }
  // Borrowed pointers: `certificate` keeps owning the object, and the subject name belongs to the
  // certificate, so neither is freed here.
  X509* x = certificate.get();
  X509_NAME* name = X509_get_subject_name(x);
  const std::string host(kHost);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require. The && chain
  // stops at the first step that fails. The issuer is set last, from the subject name filled just
  // before it, which makes the certificate self-issued.
  bool made = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr &&
              X509_set_pubkey(x, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(x, name) == 1;
  if (made) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    // TLS clients match the host against the subject alternative name, so the common name alone
    // would not do.
    const std::string alt_name = "DNS:" + host;
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alt_name.c_str());
    made = extension != nullptr && X509_add_ext(x, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension made here is still ours to free; freeing null
    // does nothing.
    X509_EXTENSION_free(extension);
  }
  // Signing must follow every change to the certificate, because the signature covers its
  // contents, the extension included. X509_sign returns the signature's size, hence the comparison
  // with 0.
  made = made && X509_sign(x, key.get(), EVP_sha256()) > 0;
  const Bio certificate_pem(BIO_new(BIO_s_mem()));
  const Bio key_pem(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key's PEM unencrypted, so the TLS context can load it without a
  // password.
  made = made && certificate_pem != nullptr && key_pem != nullptr &&
         PEM_write_bio_X509(certificate_pem.get(), x) == 1 &&
         PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                  nullptr) == 1;
  if (!made) {
    return std::nullopt;
  }
  return Pem{bio_text(certificate_pem.get()), bio_text(key_pem.get())};
}

std::string header_of(const http::request<http::empty_body>& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string() : std::string(found->value());
}

}  // namespace

// Member order matters: the acceptor is bound to `io`, so `io` is built before it and destroyed
// after it.
struct HttpsStandIn::Server {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

HttpsStandIn::HttpsStandIn(const std::filesystem::path& folder)
    : ca_file_(folder / "stand-in-ca.pem"), server_(std::make_unique<Server>()) {
  const std::optional<Pem> pem = make_certificate();
  if (!pem.has_value()) {
    ADD_FAILURE() << "no test certificate";
    return;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server accepts anything.
  std::ofstream(ca_file_) << pem->certificate;
  boost::system::error_code error;
  server_->tls.use_certificate_chain(asio::buffer(pem->certificate), error);
  if (!error) {
    server_->tls.use_private_key(asio::buffer(pem->key), asio::ssl::context::pem, error);
  }
  // Port 0 lets the system pick a free port; the number it chose is read back after listen. Each
  // step runs only while `error` is clear, so the message below names the first failure.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  if (!error) {
    server_->acceptor.open(endpoint.protocol(), error);
  }
  if (!error) {
    server_->acceptor.bind(endpoint, error);
  }
  if (!error) {
    server_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (!error) {
    port_ = server_->acceptor.local_endpoint(error).port();
  }
  if (error) {
    ADD_FAILURE() << "stand-in did not start: " << error.message();
    return;
  }
  // Started last, when the acceptor listens and `port_` is set. On the early returns above no
  // thread exists, which the destructor's joinable() check allows for.
  thread_ = std::thread([this] { run(); });
}

HttpsStandIn::~HttpsStandIn() {
  if (thread_.joinable()) {
    // A connection of our own wakes the blocking accept, which then sees the flag.
    stopping_.store(true);
    boost::system::error_code ignored;
    tcp::socket wake(server_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ignored);
    thread_.join();
  }
}

void HttpsStandIn::set_answer(std::string raw) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(raw);
}

void HttpsStandIn::set_on_request(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  on_request_ = std::move(hook);
}

std::vector<SeenRequest> HttpsStandIn::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

void HttpsStandIn::run() {
  while (true) {
    tcp::socket socket(server_->io);
    boost::system::error_code error;
    server_->acceptor.accept(socket, error);
    // The flag is looked at first because the connection that wakes accept during shutdown
    // succeeds without an error. A failed accept ends the loop too.
    if (stopping_.load() || error) {
      return;
    }
    // The stream only refers to the socket, so it is declared after it and goes first, and closing
    // the socket below ends the connection.
    asio::ssl::stream<tcp::socket&> stream(socket, server_->tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) {
      continue;  // A client that refused the certificate, as tests expect some to.
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    http::read(stream, buffer, parser, error);
    // A request that cannot be read is neither recorded nor answered; leaving the iteration
    // destroys the socket and closes the connection.
    if (error) {
      continue;
    }
    const http::request<http::empty_body>& request = parser.get();
    std::string answer;
    std::function<void()> hook;
    {
      // The answer and the hook are copied under the lock and used after it is released. A hook
      // may therefore call set_answer() or requests() without a deadlock, but a new answer set
      // there serves the next request, not this one.
      const std::lock_guard lock(mutex_);
      seen_.push_back(SeenRequest{
          std::string(request.method_string()), std::string(request.target()),
          header_of(request, http::field::host), header_of(request, http::field::accept),
          header_of(request, http::field::user_agent),
          header_of(request, http::field::authorization),
          header_of(request, http::field::accept_encoding)});
      answer = answer_;
      hook = on_request_;
    }
    if (hook) {
      hook();
    }
    asio::write(stream, asio::buffer(answer), error);
    if (!error) {
      stream.shutdown(error);  // Waits for the client to close; its error is expected.
    }
    socket.close(error);
  }
}

// The blank line that ends the header block is added here, after `headers`. http_answer("404 Not
// Found", "no") announces a length of 2.
std::string http_answer(std::string_view status, std::string_view body, std::string_view headers) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// With announced_answer(10, "abc") the client is promised 10 bytes, gets 3 and then sees the
// connection close.
std::string announced_answer(std::size_t announced, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nContent-Length: " +
         std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string chunked_answer(std::string_view body) {
  constexpr std::size_t kChunk = 65'536;
  std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // A body of 70,000 bytes becomes chunks of 65,536 and 4,464 bytes, with the size lines "10000"
  // and "1170" in hex. An empty body skips the loop and sends just the closing zero chunk.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    // Room for the 16 hex digits of a 64-bit size, the line end and the terminating zero: 19
    // characters.
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw += size;
    raw += chunk;
    raw += "\r\n";
  }
  raw += "0\r\n\r\n";
  return raw;
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), error);
  // Bound but never put into listening, so the system assigns a real port number that accepts no
  // connection, neither before nor after the close.
  acceptor.bind(endpoint, error);
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  acceptor.close(error);
  return port;
}

}  // namespace morvel_setlist_app_lib::testing_support
