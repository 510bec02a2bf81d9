/*
 * Reads a device kind by matching JSON against the name table.
 */
#include "store/device_kind.h"

namespace wf {

Result<DeviceKind> read_device_kind(const json::Value& v, json::UnitValue accept) {
  return json::read_enum<DeviceKind>(v, kDeviceKindNames, accept);
}

}  // namespace wf
