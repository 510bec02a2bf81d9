// Identifiers, time and text helpers shared by every part of the system.
//
// Each function follows one exact rule so that every device computes the
// same texts (a device id made here equals the one a peer makes). All are
// stateless and safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf {

// RFC 4648 base32 of 16 bytes in lower case without padding: 26 characters.
std::string base32_id(std::span<const std::uint8_t, 16> bytes);

// True for the form of a device id: exactly what base32_id() makes of 16
// bytes (26 characters of "a"-"z" and "2"-"7", the last one carrying only
// three bits, so it is one of "aeimquy4"). Ids that come from outside (a
// discovery announcement) are checked with it before they become table keys
// or file names.
bool is_device_id(std::string_view text);

// The first three 4-byte chunks of `id` joined by "-" ("abcd-efgh-ijkl");
// bytes that are not UTF-8 become U+FFFD.
std::string format_fingerprint(std::string_view id);

// An id, or the start of one, as a user copies it from a fingerprint:
// `text` written in 4-byte chunks joined by "-" as format_fingerprint()
// writes them ("abcd-efgh-ijkl", "abcd-ef", "abcd-", any number of chunks)
// gives its bytes without the dashes ("abcdefghijkl"). Any other text, a
// dash elsewhere or a chunk of more than 4 bytes, gives nothing.
std::optional<std::string> id_from_fingerprint(std::string_view text);

// 64 lower-case hex digits of a 32-byte key or digest.
std::string hex_encode(std::span<const std::uint8_t, 32> bytes);
// Hex of any length, for callers that need it (not used for fixed keys).
std::string hex_encode_bytes(std::span<const std::uint8_t> bytes);
// Hex text of either case to bytes; nothing for an odd length or a non-hex
// character. The empty text gives an empty byte string.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// A random version-4 UUID as 32 lower-case hex digits. Ends the program with
// "could not retrieve random bytes for uuid: {}" when the entropy source fails.
std::string new_random_id();
// Five characters of "abcdefghjkmnpqrstuvwxyz23456789" from a fresh draw.
std::string new_short_code();

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t now_millis();
// The same rule for a given reading of the wall clock (whole milliseconds,
// rounded down; 0 before the epoch).
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

// 1 to 32 bytes, each an ASCII letter, digit or "_".
bool is_valid_ident(std::string_view text);
// A valid technical name derived from any text (NFKD, marks dropped, other
// characters to "_", runs collapsed, trimmed, cut to 32); "computer" when
// nothing is left.
std::string sanitize_technical_name(std::string_view text);

// The longest text another device sends that this node keeps, shows or
// passes on, where no tighter bound applies: the technical name, system and
// version it announces, and the texts by which it refuses or ends
// something (a refusal of the greeting, the reason of a "reject" or
// "cancel", the message of an "error", and what a frame that does not read
// quotes of itself). Far beyond any real value, so that a peer cannot make
// the node store, send to its front ends or print megabytes per text.
inline constexpr std::size_t kMaxAnnouncedBytes = 256;
// `text` cut to kMaxAnnouncedBytes, before a character that would not fit
// whole; a shorter text unchanged.
std::string bound_announced(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};
// "host" or "host:port" with `default_port` when no port is written; nothing
// for an empty host, a host with ":" (IPv6 literals included) or a port
// outside 1..65535 (the default included).
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);

// Percent-decoding with "+" for a space; nothing for a malformed escape or a
// result that is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The pairs of a URL query ("a=1&b=2"): each part split at its first "=",
// parts without one ignored, the key taken as it is and the value through
// percent_decode; a value that does not decode drops its pair, and a later
// pair with the same key replaces an earlier one.
std::map<std::string, std::string, std::less<>> query_values(std::string_view query);

// "1023 B", "1.5 KB", "150 KB", "1.0 MB" ... in steps of 1024 up to TB.
std::string format_size(std::uint64_t bytes);
// format_size followed by "/s".
std::string format_rate(std::uint64_t bytes_per_second);

}  // namespace wf
