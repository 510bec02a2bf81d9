// The device id: the one name of a device everywhere in the system (frames,
// beacons, pairing links, saved devices, conversation names).
#pragma once

#include <string>
#include <string_view>

#include "secure/crypto.h"

namespace wf {

// 26 lower-case base32 characters of the first 16 bytes of the unkeyed
// BLAKE2s-256 digest of a static public key. Every device computes the same
// text for the same key. Safe for concurrent use.
std::string device_id_from_key(const Key32& public_key);

// Whether `text` has the form of a device id: exactly what base32_id makes
// of some 16 bytes (26 characters of the lower-case alphabet, the last one
// padded with zero bits). For ids that come from outside, before they are
// used as names of saved devices or conversations.
bool is_device_id(std::string_view text);

}  // namespace wf
