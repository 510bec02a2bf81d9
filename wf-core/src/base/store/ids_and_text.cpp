#include "store/ids_and_text.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "util/error.h"
#include "util/utf8.h"

namespace wf {

namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kShortCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::size_t kMaxIdentLength = 32;
// A fingerprint shows an id in chunks of this many bytes.
constexpr std::size_t kFingerprintChunk = 4;

// The value of one hex digit of either case, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Nobody can recover from a missing entropy source: every identifier the
// system hands out depends on it, so the program stops here.
[[noreturn]] void fail_entropy(int errnum) {
  std::string text =
      "could not retrieve random bytes for uuid: " + Error::from_errno(errnum).message() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

// 16 fresh random bytes with the version-4 and variant bits of RFC 4122.
std::array<std::uint8_t, 16> random_uuid_bytes() {
  std::array<std::uint8_t, 16> bytes;
  if (::getentropy(bytes.data(), bytes.size()) != 0) fail_entropy(errno);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

}  // namespace

std::string base32_id(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(26);
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  // 128 bits leave 3 over; they make the last character padded with zeros.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

bool is_device_id(std::string_view text) {
  if (text.size() != 26) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t value = kBase32Alphabet.find(text[i]);
    if (value == std::string_view::npos) return false;
    // 128 bits fill 25 characters and 3 bits of the last; its 2 low bits
    // are padding and must be zero.
    if (i == 25 && (value & 0x3) != 0) return false;
  }
  return true;
}

std::string format_fingerprint(std::string_view id) {
  std::string out;
  for (int chunk = 0; chunk < 3 && !id.empty(); ++chunk) {
    if (chunk > 0) out += '-';
    out += utf8_lossy(id.substr(0, kFingerprintChunk));
    id.remove_prefix(std::min(kFingerprintChunk, id.size()));
  }
  return out;
}

std::optional<std::string> id_from_fingerprint(std::string_view text) {
  std::string id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every fifth byte is the dash between two chunks, and no other is.
    const bool dash_here = i % (kFingerprintChunk + 1) == kFingerprintChunk;
    if ((text[i] == '-') != dash_here) return std::nullopt;
    if (!dash_here) id += text[i];
  }
  return id;
}

std::string hex_encode(std::span<const std::uint8_t, 32> bytes) { return hex_encode_bytes(bytes); }

std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string new_random_id() { return hex_encode_bytes(random_uuid_bytes()); }

std::string new_short_code() {
  auto bytes = random_uuid_bytes();
  std::string out;
  for (std::size_t i = 0; i < 5; ++i)
    out += kShortCodeAlphabet[bytes[i] % kShortCodeAlphabet.size()];
  return out;
}

std::int64_t now_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool is_valid_ident(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentLength) return false;
  for (char c : text) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string sanitize_technical_name(std::string_view text) {
  // Host names from the system may carry stray bytes; they become "_" like
  // any other character that is not a letter or digit.
  std::string out;
  for (const char32_t c : decode_utf8_lossy(to_nfkd(utf8_lossy(text)))) {
    if (c >= 0x300 && c <= 0x36F) continue;  // combining diacritical marks
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '_') {
      // Collapsing runs and skipping leading "_" here does steps of
      // collapse and trim at once.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > kMaxIdentLength) out.resize(kMaxIdentLength);
  if (!is_valid_ident(out)) return "computer";
  return out;
}

std::string bound_announced(std::string_view text) {
  if (text.size() <= kMaxAnnouncedBytes) return std::string(text);
  std::size_t end = kMaxAnnouncedBytes;
  // Step back over continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view host = text;
  std::uint32_t port = default_port;
  std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = text.substr(colon + 1);
    bool numeric = !digits.empty() && digits.size() <= 5;
    for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      port = 0;
      for (char c : digits) port = port * 10 + static_cast<std::uint32_t>(c - '0');
      host = text.substr(0, colon);
    }
  }
  if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::map<std::string, std::string, std::less<>> query_values(std::string_view query) {
  std::map<std::string, std::string, std::less<>> table;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      if (auto value = percent_decode(part.substr(eq + 1))) {
        table[std::string(part.substr(0, eq))] = std::move(*value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return table;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  std::string number;
  if (value >= 100.0) {
    // std::round takes halves away from zero.
    number = std::to_string(static_cast<std::uint64_t>(std::round(value)));
  } else {
    // to_chars rounds the exact binary value, ties to even, and unlike
    // printf it ignores the locale's decimal separator.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    number.assign(buf, ec == std::errc() ? end : buf);
  }
  return number + " " + std::string(kUnits[unit]);
}

std::string format_rate(std::uint64_t bytes_per_second) {
  return format_size(bytes_per_second) + "/s";
}

}  // namespace wf
