#include "discovery/beacon.h"

#include "json/fields.h"
#include "json/reader.h"
#include "store/ids_and_text.h"

namespace wf {

namespace {

// Only the two texts themselves: the one-member object form that other
// records accept for an enumeration is no beacon.
Result<DeviceKind> read_dev(const json::Value& v) {
  WF_TRY_ASSIGN(const std::string text, json::read_string(v));
  return json::enum_from_name<DeviceKind>(text, kDeviceKindNames);
}

void write_dev(json::Writer& w, const DeviceKind& kind) { w.string(device_kind_name(kind)); }

constexpr auto kDev = json::codec(&read_dev, &write_dev);

}  // namespace

// The keys in wire order, which is also the element order of the array
// form; the flags are written only when set.
template <>
inline constexpr auto json::fields<Beacon> = json::Record{
    "struct Beacon",
    field("wf", &Beacon::wf),
    field("id", &Beacon::id),
    field("name", &Beacon::name),
    field("tech", &Beacon::tech),
    field("os", &Beacon::os),
    field("dev", &Beacon::dev, kDev),
    field("port", &Beacon::port),
    field("ver", &Beacon::ver),
    field("hi", &Beacon::hi, Presence::Defaulted, OmitDefault{}),
    field("bye", &Beacon::bye, Presence::Defaulted, OmitDefault{}),
};

std::string write_beacon(const LocalInfo& info, bool hi, bool bye) {
  const Beacon beacon{kBeaconVersion, info.id,   info.name, info.tech, info.os,
                      info.dev,       info.port, info.ver,  hi,        bye};
  std::string out;
  json::Writer w(out);
  json::write_as(w, beacon, json::WriteForm::Sparse);
  return out;
}

Result<Beacon> parse_beacon(std::string_view datagram) {
  WF_TRY_ASSIGN(const json::Value value, json::parse(datagram));
  return json::read_as<Beacon>(value);
}

bool accept_beacon(const Beacon& beacon, std::string_view own_id) {
  return beacon.wf == kBeaconVersion && is_device_id(beacon.id) && beacon.id != own_id;
}

LocalInfo beacon_info(const Beacon& beacon) {
  return LocalInfo{beacon.id,  beacon.name, beacon.tech, beacon.os,
                   beacon.ver, beacon.port, beacon.dev};
}

}  // namespace wf
