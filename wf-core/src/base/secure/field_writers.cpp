#include "secure/field_writers.h"

namespace wf {

void write_dev_field(json::Writer& w, DeviceKind kind) { w.field("dev", device_kind_name(kind)); }

void write_port_field(json::Writer& w, std::uint16_t port) { w.field_u64("port", port); }

}  // namespace wf
