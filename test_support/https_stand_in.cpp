#include "test_support/https_stand_in.h"

// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers, where its invariants keep the pointers set).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace morvel_test_support {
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

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // Yields a pointer into the BIO's own memory, hence the copy into a string that outlives it.
  const long length = BIO_ctrl(bio, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
  return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length))
                                       : std::string();
}

// One certificate of the test CA's chain: a P-256 key and its certificate, valid from an hour
// ago for a day, signed by `issuer` (null: by itself).
struct Issued {
  Pkey key;
  Certificate certificate;
};

bool add_extension(X509* subject, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context links both certificates, because "hash" is worked out from the subject's key and
  // "keyid" is read from the issuer's certificate.
  X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  const bool added = extension != nullptr && X509_add_ext(subject, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added; freeing
  // null does nothing.
  X509_EXTENSION_free(extension);
  return added;
}

std::optional<Issued> issue(const std::string& common_name, long serial, const Issued* issuer) {
  Issued made{Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), Certificate(X509_new())};
  if (made.key == nullptr || made.certificate == nullptr) {
    return std::nullopt;
  }
  X509* x = made.certificate.get();
  // Without an issuer the certificate signs itself, with its own name as issuer and its own key.
  X509* signer = issuer != nullptr ? issuer->certificate.get() : x;
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  X509_NAME* name = X509_get_subject_name(x);
  // The version field counts from zero, so 2 means X.509 v3, which extensions need. The chain
  // stops at the first failure. The subject's name must be filled in before the issuer's name is
  // copied, since for a self-signed certificate they are the same name.
  bool ok = X509_set_version(x, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 86400) != nullptr &&
            X509_set_pubkey(x, made.key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
  if (issuer == nullptr) {
    // The subject key identifier set here is what the server certificate's "keyid" extension
    // refers to later, so the CA has to carry it.
    ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(x, signer, NID_subject_key_identifier, "hash");
  } else {
    // A client may connect by host name, as localhost or by address, and still find the name it
    // checks in the certificate.
    const std::string alt_names = "DNS:" + std::string(kHost) + ",DNS:localhost,IP:127.0.0.1";
    ok = ok && add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(x, signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(x, signer, NID_authority_key_identifier, "keyid") &&
         add_extension(x, signer, NID_subject_alt_name, alt_names.c_str());
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid.
  ok = ok && X509_sign(x, signing_key, EVP_sha256()) > 0;
  if (!ok) {
    return std::nullopt;
  }
  return made;
}

std::optional<std::string> certificate_pem(X509* certificate) {
  const Bio pem(BIO_new(BIO_s_mem()));
  if (pem == nullptr || PEM_write_bio_X509(pem.get(), certificate) != 1) {
    return std::nullopt;
  }
  return bio_text(pem.get());
}

// The test CA's certificate, and the server's certificate (signed by the CA) with its key.
struct Pem {
  std::string ca;
  std::string certificate;
  std::string key;
};

// The CA's private key is dropped on return, so no further certificate can be issued under this
// CA.
std::optional<Pem> make_certificates() {
  const std::optional<Issued> ca = issue("MORVEL test CA", 1, nullptr);
  if (!ca.has_value()) {
    return std::nullopt;
  }
  const std::optional<Issued> server = issue(std::string(kHost), 2, &*ca);
  if (!server.has_value()) {
    return std::nullopt;
  }
  std::optional<std::string> ca_text = certificate_pem(ca->certificate.get());
  std::optional<std::string> server_text = certificate_pem(server->certificate.get());
  const Bio key_pem(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  if (!ca_text.has_value() || !server_text.has_value() || key_pem == nullptr ||
      PEM_write_bio_PrivateKey(key_pem.get(), server->key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return std::nullopt;
  }
  return Pem{std::move(*ca_text), std::move(*server_text), bio_text(key_pem.get())};
}

// Takes a field constant or a header's name as text. A missing header and an empty one both give
// an empty string.
template <typename Field>
std::string header_of(const http::request<http::string_body>& request, Field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string() : std::string(found->value());
}

}  // namespace

struct HttpsStandIn::Server {
  // Declared first so that it is destroyed after the acceptor that uses it. It is never run: every
  // operation here is a blocking call.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

// Shared between the thread that serves it and open_, so that stop() can shut down a socket on
// which that thread is blocked.
struct HttpsStandIn::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
};

HttpsStandIn::HttpsStandIn(const std::filesystem::path& folder, Scheme scheme, Serving serving)
    : ca_file_(folder / "stand-in-ca.pem"),
      server_(std::make_unique<Server>()),
      scheme_(scheme),
      serving_(serving) {
  // On failure here or below the constructor returns without a thread. The test has then been
  // marked failed, and stop() finds nothing to join.
  const std::optional<Pem> pem = make_certificates();
  if (!pem.has_value()) {
    ADD_FAILURE() << "no test certificates";
    return;
  }
  std::ofstream(ca_file_) << pem->ca;
  identity_ = pem->certificate + pem->key;
  boost::system::error_code error;
  // Each step below runs only while `error` is clear, so the message at the end is that of the
  // first failure.
  server_->tls.use_certificate_chain(asio::buffer(pem->certificate), error);
  if (!error) {
    server_->tls.use_private_key(asio::buffer(pem->key), asio::ssl::context::pem, error);
  }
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
    // Bound to port 0, the acceptor got its port from the system; it is read back here.
    port_ = server_->acceptor.local_endpoint(error).port();
  }
  if (error) {
    ADD_FAILURE() << "stand-in did not start: " << error.message();
    return;
  }
  // Started last, because run() uses the listener and the TLS context right away.
  thread_ = std::thread([this] { run(); });
}

HttpsStandIn::~HttpsStandIn() { stop(); }

void HttpsStandIn::write_identity(const std::filesystem::path& file) const {
  std::ofstream(file) << identity_;
}

void HttpsStandIn::stop() {
  if (thread_.joinable()) {
    // A connection of our own wakes the blocking accept, which then sees the flag.
    stopping_.store(true);
    boost::system::error_code ignored;
    tcp::socket wake(server_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ignored);
    // After this join no new connection can be added, so the list taken below is complete. When
    // serving one at a time, this also waits for the request in hand.
    thread_.join();
    std::vector<std::thread> connections;
    {
      const std::lock_guard lock(connections_mutex_);
      // Ends blocked reads and writes, so that the connection threads can finish.
      for (const std::shared_ptr<Connection>& open : open_) {
        open->socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
      // The threads are joined outside the lock: each takes connections_mutex_ to remove itself
      // from open_, and joining with it held would deadlock.
      connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
      connection.join();
    }
    // Later clients are refused at once, as by a service that is gone, instead of waiting in
    // the backlog for their time-out.
    server_->acceptor.close(ignored);
  }
}

void HttpsStandIn::set_answer(std::string raw) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(raw);
}

void HttpsStandIn::route(std::string method, std::string prefix, Handler handler) {
  add_route(Route{std::move(method), std::move(prefix), std::move(handler), nullptr});
}

void HttpsStandIn::stream_route(std::string method, std::string prefix, StreamHandler handler) {
  add_route(Route{std::move(method), std::move(prefix), nullptr, std::move(handler)});
}

void HttpsStandIn::add_route(Route route) {
  const std::lock_guard lock(mutex_);
  // A route with the same method and prefix is replaced in its old position; others are tried in
  // the order added.
  for (Route& existing : routes_) {
    if (existing.method == route.method && existing.prefix == route.prefix) {
      existing = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void HttpsStandIn::set_on_request(std::function<void()> hook) {
  const std::lock_guard lock(mutex_);
  on_request_ = std::move(hook);
}

std::vector<SeenRequest> HttpsStandIn::requests() const {
  const std::lock_guard lock(mutex_);
  return seen_;
}

void HttpsStandIn::clear_requests() {
  const std::lock_guard lock(mutex_);
  seen_.clear();
}

void HttpsStandIn::answer(const SeenRequest& request, const Writer& write) {
  Route found;
  std::function<void()> hook;
  std::string canned;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the hook and the handler run, so both already find this request in
    // requests().
    seen_.push_back(request);
    for (const Route& route : routes_) {
      // The first match wins, not the longest: with "/a" added before "/a/b", a request for "/a/b"
      // goes to "/a". Add the narrower prefix first.
      if (route.method == request.method && request.target.starts_with(route.prefix)) {
        found = route;
        break;
      }
    }
    canned = answer_;
    hook = on_request_;
  }
  // Hook and handlers run on copies, outside the lock, so they may change routes or answers
  // themselves, or block without holding up other connections.
  if (hook) {
    hook();
  }
  if (found.stream) {
    found.stream(request, write);
  } else {
    // An empty answer writes nothing, and the client sees the connection close without a response.
    write(found.handler ? found.handler(request) : canned);
  }
}

namespace {

// Reads one request from `stream` and answers it through `answer`; then closes.
template <typename Stream, typename Answer>
void serve_stream(Stream& stream, const Answer& answer) {
  boost::system::error_code error;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A larger body makes the read fail, so such a request is neither recorded nor answered.
  parser.body_limit(HttpsStandIn::kMaxBody);
  http::read_header(stream, buffer, parser, error);
  // The header is read on its own because a client that sends this expectation may hold back its
  // body until it gets the interim answer.
  if (!error && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), error);
  }
  if (!error) {
    http::read(stream, buffer, parser, error);
  }
  if (error) {
    return;
  }
  const http::request<http::string_body>& request = parser.get();
  // The values are matched by position, so their order must follow the fields of SeenRequest.
  const SeenRequest seen{std::string(request.method_string()),
                         std::string(request.target()),
                         header_of(request, http::field::host),
                         header_of(request, http::field::accept),
                         header_of(request, http::field::user_agent),
                         header_of(request, http::field::authorization),
                         header_of(request, http::field::content_type),
                         header_of(request, http::field::if_match),
                         request.body(),
                         header_of(request, http::field::accept_encoding),
                         header_of(request, "X-Morvel-Profile-Grant"),
                         header_of(request, "X-Duvo-Web-Client")};
  bool open = true;
  // Returns false once the client is gone, which tells a streaming handler to give up; after a
  // failed write no other is tried. An empty piece writes nothing and reports the state so far.
  // The writer refers to locals of this function, so a handler must not keep it after returning.
  answer(seen, [&stream, &open](std::string_view bytes) {
    boost::system::error_code write_error;
    open = open &&
           (bytes.empty() || asio::write(stream, asio::buffer(bytes), write_error) == bytes.size());
    return open && !write_error;
  });
}

}  // namespace

void HttpsStandIn::serve(Connection& connection) {
  tcp::socket& socket = connection.socket;
  boost::system::error_code error;
  // Without it a short answer waits for the client's delayed acknowledgement of the
  // session tickets sent after the handshake: some 40 ms on every request.
  socket.set_option(tcp::no_delay(true), error);
  const auto answer_one = [this](const SeenRequest& seen, const Writer& write) {
    answer(seen, write);
  };
  if (scheme_ == Scheme::Http) {
    serve_stream(socket, answer_one);
    socket.shutdown(tcp::socket::shutdown_send, error);
  } else {
    // Wraps a reference to the connection's socket, so stop() can still reach the socket during a
    // TLS exchange.
    asio::ssl::stream<tcp::socket&> stream(socket, server_->tls);
    stream.handshake(asio::ssl::stream_base::server, error);
    if (error) {
      return;  // A client that refused the certificate, as tests expect some to.
    }
    serve_stream(stream, answer_one);
    stream.shutdown(error);  // Waits for the client to close; its error is expected.
  }
  socket.close(error);
}

void HttpsStandIn::run() {
  while (true) {
    auto connection = std::make_shared<Connection>(server_->io);
    boost::system::error_code error;
    server_->acceptor.accept(connection->socket, error);
    // The connection that stop() makes to wake the accept is dropped here unserved. Any accept
    // error ends serving as well.
    if (stopping_.load() || error) {
      return;
    }
    // The next client waits in the listen backlog until this one is finished.
    if (serving_ == Serving::OneAtATime) {
      serve(*connection);
      continue;
    }
    const std::lock_guard lock(connections_mutex_);
    open_.push_back(connection);
    // The thread holds its own share of the connection. When done it leaves open_, but its handle
    // stays in connections_ until stop() joins it.
    connections_.emplace_back([this, connection] {
      serve(*connection);
      const std::lock_guard done(connections_mutex_);
      std::erase(open_, connection);
    });
  }
}

// Each line in `headers` must end with its own CRLF, because the blank line that ends the header
// block follows directly. A body of "Hoi" is announced as length 3.
std::string http_answer(std::string_view status, std::string_view body, std::string_view headers) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

// The announced length need not match the body: 10 with the body "abc" makes an answer that breaks
// off after 3 bytes.
std::string announced_answer(std::size_t announced, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nContent-Length: " +
         std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string chunked_answer(std::string_view body) {
  constexpr std::size_t kChunk = 65'536;
  std::string raw =
      "HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // A body of 70,000 bytes becomes chunks of 65,536 and 4,464 bytes, with the sizes written in hex
  // as 10000 and 1170. An empty body skips the loop and consists of the closing zero chunk alone.
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    // Room for 16 hex digits, CRLF and the terminating null, 19 characters in all.
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw += size;
    raw += chunk;
    raw += "\r\n";
  }
  raw += "0\r\n\r\n";
  return raw;
}

// Binds to port 0 to have the system pick a free port, but never listens on it. Nothing holds the
// port once this returns.
std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), error);
  acceptor.bind(endpoint, error);
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  acceptor.close(error);
  return port;
}

}  // namespace morvel_test_support
