// The gate of every incoming offer, and the one-line label of an offer.
//
// validate_offer() is the first thing that happens to an "offer" frame: a
// failure is answered with an "error" frame of code "bad-offer" carrying the
// failure's text, before anything is allocated or created for the offer.
// The limits bound what one peer can make this node hold; the texts are
// fixed, and when an offer breaks several rules the first check in the order
// below names it.
//
// Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "secure/frame.h"
#include "util/result.h"

namespace wf {

inline constexpr std::size_t kMaxTransferIdBytes = 64;
inline constexpr std::size_t kMaxOfferItems = 100;
inline constexpr std::size_t kMaxOfferFiles = 20000;
inline constexpr std::size_t kMaxOfferDirs = 20000;
inline constexpr std::size_t kMaxItemNameBytes = 1024;
inline constexpr std::size_t kMaxOfferPathBytes = 4096;

// True for 1 to 64 bytes of A-Z, a-z, 0-9 and "-": the form of a transfer id
// a peer may use, and so a safe part of a file name.
bool is_transfer_id(std::string_view tid);

// The offer's total size, or an error (kind InvalidData) whose message is,
// for the first rule broken, in this order:
//   "bad transfer id"            tid not of is_transfer_id()'s form
//   "bad item list"              no top-level item or more than 100
//   "too many files"             more than 20,000 files
//   "too many directories"       more than 20,000 folder entries
//   "illegal item name"          a top name empty, over 1,024 bytes, "." or
//                                "..", or holding "/" or "\"
//   "duplicate item name"        a top name equal (bytes) to an earlier one
//   "bad file path"              a file path empty or over 4,096 bytes
//   "file outside offered items" a file path's first non-empty component
//                                (split at "/" and "\") is no top name
//   "size overflow"              the file sizes add up beyond 2^64 - 1
//   "bad directory path"         a folder entry over 4,096 bytes
//   "size mismatch"              the sizes do not add up to `total`
// Later components of a file path are not examined here; the receiver makes
// each one safe before it creates anything.
Result<std::uint64_t> validate_offer(const Offer& offer);

// The label of an offer (or an outgoing job) with `file_count` files: one
// file's name; "Photos (12 files)" for one folder; "3 items (1 file)" for
// any other number of items.
std::string offer_summary(std::span<const OfferTop> tops, std::size_t file_count);

}  // namespace wf
