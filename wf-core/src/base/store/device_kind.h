// What kind of device a peer is: "computer" or "phone".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wf {

enum class DeviceKind : std::uint8_t { Computer, Phone };

inline constexpr std::array<std::string_view, 2> kDeviceKindNames = {"computer", "phone"};

inline std::string_view device_kind_name(DeviceKind k) {
  return kDeviceKindNames[static_cast<std::size_t>(k)];
}

}  // namespace wf
