// Two member writers for the UDP beacon, which announces a device's kind
// and port with the bytes of the greeting (Hello): both go through the
// value writers of every record (json/fields.h).
#pragma once

#include <cstdint>

#include "json/writer.h"
#include "store/device_kind.h"

namespace wf {

// Writes the member "dev" with "computer" or "phone" into the object being
// written (with the comma a member other than the first needs).
void write_dev_field(json::Writer& w, DeviceKind kind);
// Writes the member "port" with the number in decimal.
void write_port_field(json::Writer& w, std::uint16_t port);

}  // namespace wf
