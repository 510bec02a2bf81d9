// What kind of device a peer is: "computer" or "phone".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json/record.h"
#include "json/value.h"
#include "util/result.h"

namespace wf {

enum class DeviceKind : std::uint8_t { Computer, Phone };

inline constexpr std::array<std::string_view, 2> kDeviceKindNames = {"computer", "phone"};

inline std::string_view device_kind_name(DeviceKind k) {
  return kDeviceKindNames[static_cast<std::size_t>(k)];
}

// "computer" or "phone", or the one-member object form. `accept` says what
// that member may hold: state.json takes only null, parsed messages also {}.
Result<DeviceKind> read_device_kind(const json::Value& v,
                                    json::UnitValue accept = json::UnitValue::NullOnly);

}  // namespace wf
