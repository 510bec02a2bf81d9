/*
 * Checks a decoded offer against fixed limits, stopping at the first broken rule, and builds the
 * short label for a list of items. The list sizes are tested before any loop, which bounds the
 * work, and the item names are collected before the file paths, which are looked up among them.
 */
#include "transfer/offer_checks.h"

#include <set>

namespace wf {

namespace {

Error bad_offer(const char* text) { return Error(text, ErrorKind::InvalidData); }

bool is_legal_item_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxItemNameBytes) return false;
  if (name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

// The first component of a path split at "/" and "\", skipping empty ones.
std::string_view first_component(std::string_view rel) {
  // For "//Photos/a.jpg" the start is 2 and the result is "Photos". A path of separators only
  // gives an empty view, which matches no item, since item names are never empty.
  const std::size_t start = rel.find_first_not_of("/\\");
  if (start == std::string_view::npos) return {};
  rel.remove_prefix(start);
  return rel.substr(0, rel.find_first_of("/\\"));
}

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace

bool is_transfer_id(std::string_view tid) {
  if (tid.empty() || tid.size() > kMaxTransferIdBytes) return false;
  for (char c : tid) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::uint64_t> validate_offer(const Offer& offer) {
  if (!is_transfer_id(offer.tid)) return bad_offer("bad transfer id");
  if (offer.tops.empty() || offer.tops.size() > kMaxOfferItems) return bad_offer("bad item list");
  if (offer.files.size() > kMaxOfferFiles) return bad_offer("too many files");
  if (offer.dirs.size() > kMaxOfferDirs) return bad_offer("too many directories");

  // Holds views into the offer's own strings, so no name is copied.
  std::set<std::string_view> names;
  for (const OfferTop& top : offer.tops) {
    if (!is_legal_item_name(top.name)) return bad_offer("illegal item name");
    if (!names.insert(top.name).second) return bad_offer("duplicate item name");
  }

  std::uint64_t sum = 0;
  for (const OfferFile& file : offer.files) {
    if (file.rel.empty() || file.rel.size() > kMaxOfferPathBytes) return bad_offer("bad file path");
    if (!names.contains(first_component(file.rel))) return bad_offer("file outside offered items");
    // The builtin returns true when the sum wraps. Unchecked, sizes of 2^64 - 1 and 2 would add up
    // to 1 and agree with a total of 1.
    if (__builtin_add_overflow(sum, file.size, &sum)) return bad_offer("size overflow");
  }

  for (const std::string& dir : offer.dirs) {
    if (dir.size() > kMaxOfferPathBytes) return bad_offer("bad directory path");
  }
  if (sum != offer.total) return bad_offer("size mismatch");
  return sum;
}

std::string offer_summary(std::span<const OfferTop> tops, std::size_t file_count) {
  // A single file is labelled by its name alone and the count is ignored, so a single item that
  // reaches the next line is a folder.
  if (tops.size() == 1 && !tops[0].dir) return tops[0].name;
  if (tops.size() == 1) return tops[0].name + " (" + count_text(file_count) + ")";
  return std::to_string(tops.size()) + " items (" + count_text(file_count) + ")";
}

}  // namespace wf
