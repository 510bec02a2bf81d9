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
struct json::Fields<Beacon> {
  static constexpr std::string_view kExpecting = "struct Beacon";
  template <class R, class F>
  static void each(R& r, F&& f) {
    f("wf", r.wf);
    f("id", r.id);
    f("name", r.name);
    f("tech", r.tech);
    f("os", r.os);
    f("dev", r.dev, kDev);
    f("port", r.port);
    f("ver", r.ver);
    f("hi", r.hi, Presence::Defaulted, OmitDefault{});
    f("bye", r.bye, Presence::Defaulted, OmitDefault{});
  }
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
