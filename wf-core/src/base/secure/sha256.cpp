/*
 * Wraps an OpenSSL digest context for incremental SHA-256, reporting a failed OpenSSL call as
 * std::bad_alloc; sha256() runs the same steps for a single buffer.
 */
#include "secure/sha256.h"

#include <new>

#include <openssl/evp.h>

namespace wf {

namespace {

void check_alloc(bool ok) {
  if (!ok) throw std::bad_alloc();
}

}  // namespace

struct Sha256::Ctx {
  Ctx() : md(EVP_MD_CTX_new()) {
    check_alloc(md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1);
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  EVP_MD_CTX* md;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
// Defaulted here, where Ctx is complete, as unique_ptr needs for deleting it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(Bytes data) {
  check_alloc(EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1);
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  check_alloc(EVP_DigestFinal_ex(ctx_->md, out.data(), &len) == 1 && len == out.size());
  // OpenSSL accepts no update after a final, so the context is set up again for the next digest.
  check_alloc(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1);
  return out;
}

Digest32 sha256(Bytes data) {
  Sha256 digest;
  digest.update(data);
  return digest.finish();
}

}  // namespace wf
