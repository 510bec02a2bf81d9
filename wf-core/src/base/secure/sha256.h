// SHA-256 fed incrementally: the digest of every file a transfer moves,
// computed while its bytes stream through.
//
// One object per digest; external synchronization required (a transfer
// hands it from one blocking job to the next, never to two at once).
#pragma once

#include <memory>

#include "secure/crypto.h"

namespace wf {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(Bytes data);
  // The digest of everything fed so far; the object starts afresh after it.
  Digest32 finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of `data` in one call.
Digest32 sha256(Bytes data);

}  // namespace wf
