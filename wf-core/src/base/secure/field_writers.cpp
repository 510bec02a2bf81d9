/*
 * Forwards to json::write_field with fixed keys, turning the kind into text through
 * kDeviceKindNames.
 */
#include "secure/field_writers.h"

#include "json/fields.h"

namespace wf {

void write_dev_field(json::Writer& w, DeviceKind kind) {
  json::write_field(w, "dev", kind, kDeviceKindNames);
}

void write_port_field(json::Writer& w, std::uint16_t port) { json::write_field(w, "port", port); }

}  // namespace wf
