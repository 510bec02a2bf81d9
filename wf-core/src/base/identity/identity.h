// The device's identity: its static X25519 key pair and the device id
// derived from the public key, kept in the data folder's "identity.json".
#pragma once

#include <string>
#include <string_view>

#include "secure/crypto.h"
#include "util/result.h"

namespace wf {

// The temporary file through which a new "identity.json" is written.
inline constexpr std::string_view kIdentityTempFile = "identity.tmp";

struct Identity {
  std::string device_id;
  Key32 private_key{};
  Key32 public_key{};
};

// Loads "identity.json" from `data_dir`, or creates a new key pair and
// saves it there when nothing at all is at that name. The file is written
// beside itself as "identity.tmp", private to the user (mode 0600) before
// any key byte is in it, then renamed over the old name.
//
// A file that is not the stored record, holds a key that is not 32 bytes
// of hex, or whose public key does not belong to its private key fails
// with "corrupt identity file: {path}" (kind invalid data) and is left
// untouched. Anything else at the name that cannot be read fails with
// "cannot read identity file {path}: " and why, so an existing key is never
// replaced: a symbolic link to nothing, such as a key on a disk that is not
// mounted ("it is a symbolic link to {destination}, which does not
// exist"), a folder or a file without read permission (the system's
// error).
Result<Identity> load_or_create_identity(const std::string& data_dir);

}  // namespace wf
