// What this device registers with DNS-SD and how a resolved service's
// record is read: the service type "_wobblefern2._tcp", the instance name
// "{technical name}-{first 8 bytes of the device id}", and the TXT record
// carrying the identity (id, dn, tech, os, dev, ver, proto=2).
//
// TXT records come from anyone on the network: the reader takes only a
// device id of the exact form and protocol 2; texts are kept as they came
// (the node bounds them before it stores any).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/local_info.h"

namespace wf {

inline constexpr std::string_view kDnssdServiceType = "_wobblefern2._tcp";

// "{tech}-{first 8 bytes of id}", the whole id when it is shorter. A cut
// that would fall inside a character falls before it.
std::string dnssd_instance_name(std::string_view tech, std::string_view id);

// The TXT record's bytes: per entry a length byte and "{key}={value}", each
// entry cut to 255 bytes.
std::string dnssd_txt_record(const LocalInfo& info);

// The identity a resolved service announces, with `port` its TCP port; or
// nothing when the record is not one of this system's (no "proto" of 2, no
// "id" of the form of a device id). Keys are matched without regard to ASCII
// case; a later entry of a key replaces an earlier one; an entry claiming
// more bytes than remain ends the record.
std::optional<LocalInfo> parse_dnssd_txt(std::span<const std::uint8_t> txt, std::uint16_t port);

}  // namespace wf
