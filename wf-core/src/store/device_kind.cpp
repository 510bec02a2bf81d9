/*
 * Turns a JSON variant name into a DeviceKind.
 */
#include "store/device_kind.h"

namespace wf {

Result<DeviceKind> read_device_kind(const json::Value& v, json::UnitValue accept) {
  WF_TRY_ASSIGN(std::size_t i, json::read_unit_variant(v, kDeviceKindNames, accept));
  // kDeviceKindNames must follow the order of DeviceKind's values.
  return static_cast<DeviceKind>(i);
}

}  // namespace wf
