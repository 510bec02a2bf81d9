/*
 * Writes and reads the texts by which devices describe themselves over DNS-SD. The writer strings
 * together entries of a length byte and "key=value"; the reader splits them into a map and takes
 * an identity from it only after the protocol and device id pass. The functions keep no state
 * between calls.
 */
#include "discovery/dnssd_record.h"

#include <algorithm>
#include <array>
#include <map>

#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf {

namespace {

// The largest length that the single byte before an entry can hold.
constexpr std::size_t kMaxEntry = 255;

// In UTF-8, every byte of a character after its first has the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Key "id" with value "abc" becomes a byte of 6 followed by "id=abc".
void append_entry(std::string& out, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  // A cut may fall inside a character; the reader replaces what is left.
  if (entry.size() > kMaxEntry) entry.resize(kMaxEntry);
  out += static_cast<char>(entry.size());
  out += entry;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::map<std::string, std::string> txt_entries(std::span<const std::uint8_t> txt) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < txt.size()) {
    const std::size_t n = txt[i];
    if (n > txt.size() - i - 1) break;
    const std::string entry =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(txt.data() + i + 1), n));
    // Advanced before the entry is examined, so one without "=" is skipped and the loop still
    // moves on.
    i += 1 + n;
    // Only the first "=" separates: "dn=a=b" gives the key "dn" and the value "a=b".
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[ascii_lower(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace

// If a three-byte character starts at byte 7 of the id, the cut moves from 8 back to 7.
std::string dnssd_instance_name(std::string_view tech, std::string_view id) {
  std::size_t end = std::min<std::size_t>(8, id.size());
  while (end > 0 && end < id.size() && is_continuation(id[end])) --end;
  return std::string(tech) + "-" + std::string(id.substr(0, end));
}

std::string dnssd_txt_record(const LocalInfo& info) {
  std::string out;
  append_entry(out, "id", info.id);
  append_entry(out, "dn", info.name);
  append_entry(out, "tech", info.tech);
  append_entry(out, "os", info.os);
  append_entry(out, "dev", device_kind_name(info.dev));
  append_entry(out, "ver", info.ver);
  append_entry(out, "proto", "2");
  return out;
}

std::optional<LocalInfo> parse_dnssd_txt(std::span<const std::uint8_t> txt, std::uint16_t port) {
  auto entries = txt_entries(txt);
  const auto value = [&](const char* key) {
    auto it = entries.find(key);
    return it == entries.end() ? std::string() : it->second;
  };
  // Compared as a number, so "+2" and "02" pass as well.
  if (!entries.contains("proto") || parse_u32(entries["proto"]) != 2u) return std::nullopt;
  LocalInfo info;
  info.id = value("id");
  if (!is_device_id(info.id)) return std::nullopt;
  info.name = value("dn");
  info.tech = value("tech");
  info.os = value("os");
  info.ver = value("ver");
  // Any other value, or none, counts as a computer.
  info.dev = value("dev") == "phone" ? DeviceKind::Phone : DeviceKind::Computer;
  info.port = port;
  return info;
}

}  // namespace wf
