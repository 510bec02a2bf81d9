// A device's announced identity: what this device says about itself in its
// greetings, beacons and DNS-SD record, and what discovery reports of the
// devices it finds.
#pragma once

#include <cstdint>
#include <string>

#include "store/device_kind.h"

namespace wf {

struct LocalInfo {
  std::string id;  // the device id
  std::string name;
  std::string tech;
  std::string os;
  std::string ver;
  std::uint16_t port = 0;  // TCP port; 0 when not listening
  DeviceKind dev = DeviceKind::Computer;
  friend bool operator==(const LocalInfo&, const LocalInfo&) = default;
};

}  // namespace wf
