// The device's identity: its static X25519 key pair and the device id
// derived from the public key, kept in the data folder's "identity.json".
#pragma once

#include <string>

#include "secure/crypto.h"
#include "util/result.h"

namespace wf {

struct Identity {
  std::string device_id;
  Key32 private_key{};
  Key32 public_key{};
};

// Loads "identity.json" from `data_dir`, or creates a new key pair and
// saves it there when the file does not exist. The file is written beside
// itself as "identity.tmp", private to the user (mode 0600) before any key
// byte is in it, then renamed over the old name.
//
// A file that is not the stored record, holds a key that is not 32 bytes
// of hex, or whose public key does not belong to its private key fails
// with "corrupt identity file: {path}" (kind invalid data) and is left
// untouched; any other failure to read it is returned as it is, so an
// existing key is never replaced.
Result<Identity> load_or_create_identity(const std::string& data_dir);

}  // namespace wf
