// A UDP datagram from anyone on the network, read as a beacon.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/beacon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  wf::Result<wf::Beacon> beacon = wf::parse_beacon(datagram);
  if (beacon && wf::accept_beacon(*beacon, "aaaaaaaaaaaaaaaaaaaaaaaaaa")) {
    (void)wf::beacon_info(*beacon);
  }
  return 0;
}
