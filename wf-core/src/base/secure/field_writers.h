// Two member writers shared by the greeting (Hello) and the UDP beacon, so
// that both announce a device's kind and port with the same bytes.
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
