// The device id: the one name of a device everywhere in the system (frames,
// beacons, pairing links, saved devices, conversation names).
#pragma once

#include <string>

#include "secure/crypto.h"

namespace wf {

// 26 lower-case base32 characters of the first 16 bytes of the unkeyed
// BLAKE2s-256 digest of a static public key. Every device computes the same
// text for the same key. Safe for concurrent use.
std::string device_id_from_key(const Key32& public_key);

}  // namespace wf
