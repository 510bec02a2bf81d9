#include "discovery/beacon.h"

#include <array>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "secure/field_writers.h"
#include "store/helpers.h"

namespace wf {

namespace {

using json::Presence;

// The keys in wire order, which is also the element order of the array form.
enum Field : std::size_t { kWf, kId, kName, kTech, kOs, kDev, kPort, kVer, kHi, kBye };

constexpr std::array<json::FieldSpec, 10> kFields = {{
    {"wf"}, {"id"}, {"name"}, {"tech"}, {"os"}, {"dev"}, {"port"}, {"ver"},
    {"hi", Presence::Defaulted}, {"bye", Presence::Defaulted},
}};

constexpr json::RecordSpec kSpec{"struct Beacon", kFields};

// Only the two texts themselves: the one-member object form that other
// records accept for an enumeration is no beacon.
Result<DeviceKind> read_dev(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return std::move(text).error();
  return json::enum_from_name<DeviceKind>(*text, kDeviceKindNames);
}

Status read_field(Beacon& b, std::size_t index, const json::Value& v) {
  switch (static_cast<Field>(index)) {
    case kWf: return json::assign(json::read_u32(v), b.wf);
    case kId: return json::assign(json::read_string(v), b.id);
    case kName: return json::assign(json::read_string(v), b.name);
    case kTech: return json::assign(json::read_string(v), b.tech);
    case kOs: return json::assign(json::read_string(v), b.os);
    case kDev: return json::assign(read_dev(v), b.dev);
    case kPort: return json::assign(json::read_u16(v), b.port);
    case kVer: return json::assign(json::read_string(v), b.ver);
    case kHi: return json::assign(json::read_bool(v), b.hi);
    case kBye: return json::assign(json::read_bool(v), b.bye);
  }
  return {};
}

}  // namespace

std::string write_beacon(const LocalInfo& info, bool hi, bool bye) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field_u64("wf", kBeaconVersion);
  w.field("id", info.id);
  w.field("name", info.name);
  w.field("tech", info.tech);
  w.field("os", info.os);
  write_dev_field(w, info.dev);
  write_port_field(w, info.port);
  w.field("ver", info.ver);
  if (hi) w.field("hi", true);
  if (bye) w.field("bye", true);
  w.end_object();
  return out;
}

Result<Beacon> parse_beacon(std::string_view datagram) {
  auto value = json::parse(datagram);
  if (!value) return std::move(value).error();
  Beacon b;
  Status read = json::read_record(*value, kSpec, [&](std::size_t i, const json::Value& v) {
    return read_field(b, i, v);
  });
  if (!read) return std::move(read).error();
  return b;
}

bool accept_beacon(const Beacon& beacon, std::string_view own_id) {
  return beacon.wf == kBeaconVersion && is_device_id(beacon.id) && beacon.id != own_id;
}

LocalInfo beacon_info(const Beacon& beacon) {
  return LocalInfo{beacon.id, beacon.name, beacon.tech, beacon.os, beacon.ver, beacon.port,
                   beacon.dev};
}

}  // namespace wf
