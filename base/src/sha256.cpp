#include "base/src/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "base/src/text.h"

namespace morvel_base::sha256 {
namespace {

// OpenSSL fails here only when it can't allocate or its configuration is broken; neither
// is caused by input, so like running out of memory it ends the program.
[[noreturn]] void crypto_failed(const char* what) {
  std::fprintf(stderr, "SHA-256: %s failed in OpenSSL\n", what);
  std::abort();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The algorithm, fetched from OpenSSL's default provider once per process. Starting a hash
// with it skips the name lookup (and its lock) that EVP_sha256() costs on every start, which
// matters when a store check hashes thousands of revisions. Never freed, never changed.
const EVP_MD* algorithm() {
  static const EVP_MD* const fetched = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) {
      crypto_failed("EVP_MD_fetch");
    }
    return md;
  }();
  return fetched;
}

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, algorithm(), nullptr) != 1) {
    crypto_failed("EVP_DigestInit_ex2");
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// This thread's context for one-call digests, made at its first and freed when the thread
// ends. A context made and freed per digest (as EVP_Digest does) allocates twice and counts the
// shared algorithm up and down, an atomic that the threads of a store check hashing thousands
// of revisions at once all write to; started again with the same algorithm, a kept one does
// neither.
EVP_MD_CTX* thread_context() {
  thread_local const MdCtx kept = [] {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
      crypto_failed("EVP_MD_CTX_new");
    }
    return ctx;
  }();
  return kept.get();
}

}  // namespace

Digest digest(std::span<const std::uint8_t> bytes) {
  EVP_MD_CTX* ctx = thread_context();
  start(ctx);
  if (!bytes.empty() && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) {
    crypto_failed("EVP_DigestUpdate");
  }
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    crypto_failed("EVP_DigestFinal_ex");
  }
  return out;
}

struct Hasher::State {
  MdCtx ctx;
};

Digest digest(std::string_view text) { return digest(as_bytes(text)); }

std::string hex(std::string_view text) { return to_hex(digest(text)); }

std::string to_hex(std::span<const std::uint8_t> bytes) { return text::lower_hex(bytes); }

Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (state_->ctx == nullptr) {
    crypto_failed("EVP_MD_CTX_new");
  }
  start(state_->ctx.get());
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view text) { update(as_bytes(text)); }

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;  // An empty span may carry a null pointer; there is nothing to add anyway.
  }
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    crypto_failed("EVP_DigestUpdate");
  }
}

Digest Hasher::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    crypto_failed("EVP_DigestFinal_ex");
  }
  start(state_->ctx.get());
  return out;
}

}  // namespace morvel_base::sha256
