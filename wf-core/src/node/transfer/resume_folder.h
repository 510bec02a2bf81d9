// The resume folder of an incoming transfer: everything that lets it
// continue after an interruption, kept in the download folder's hidden
// partial folder ".wobblefern-partial":
//
//   <first 16 characters of the sender's id>-<tid>/
//     meta.json   the PartialMeta record: what was offered, local names
//     done.log    indices of files that arrived whole, one per line
//     <i>.part    the first bytes of file i as received so far
//
// Everything in it may have been changed by someone else on this computer
// while the node was not running, so what is read back is checked before it
// is used: local names must be single safe names, indices must name a file
// of the offer, and no file in the folder is opened through a symbolic link.
// The partial folder and the resume folders are private to the user (0700):
// their names and records tell what is being received.
//
// Blocking file calls; safe for concurrent use on different folders.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secure/frame.h"
#include "util/result.h"

namespace wf {

inline constexpr std::string_view kPartialFolderName = ".wobblefern-partial";
inline constexpr std::string_view kMetaFileName = "meta.json";
inline constexpr std::string_view kDoneLogName = "done.log";

// The receiver's record of one transfer, written once when it is accepted.
struct PartialMeta {
  std::string tid;
  std::string sender_id;  // in full
  // Every offered file in offer order: its path and size.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  // Offered top-level name and the local name it received.
  std::vector<std::pair<std::string, std::string>> tops;
  std::int64_t created = 0;  // Unix milliseconds
  friend bool operator==(const PartialMeta&, const PartialMeta&) = default;
};

// <download folder>/.wobblefern-partial
std::string partial_dir(std::string_view download_dir);
// "{}-{}" of the first 16 characters of `sender_id` and `tid`.
std::string resume_folder_name(std::string_view sender_id, std::string_view tid);
// The resume folder inside partial_dir(download_dir).
std::string resume_folder_path(std::string_view download_dir, std::string_view sender_id,
                               std::string_view tid);

// Creates the partial folder (0700) and the download folder above it when
// missing (0777 before the umask, like any download folder), and returns the
// partial folder. Fails when the partial folder is something other than a
// real folder (a symbolic link included).
Result<std::string> ensure_partial_dir(std::string_view download_dir);
// The same, then the resume folder `name` in it (0700; an existing real
// folder is kept). Returns the resume folder's path.
Result<std::string> create_resume_folder(std::string_view download_dir, std::string_view name);

// True for a name that can stand for one entry directly inside a folder:
// UTF-8, 1 to 255 bytes, not "." or "..", and none of the characters that
// sanitize_file_name() replaces (control characters, / \ : * ? " < > |).
bool is_safe_local_name(std::string_view name);

// The record's text: pretty JSON with the keys tid, sender_id, files, tops,
// created in this order, pairs as lists of two, no line break at the end.
std::string partial_meta_json(const PartialMeta& meta);
// The record from its text: an object with every key (none twice, unknown
// keys skipped) or a list of the five values; each element of files and
// tops a list of exactly two; only white space after it. A local name that
// fails is_safe_local_name() makes the whole record unusable.
Result<PartialMeta> parse_partial_meta(std::string_view text);

// Writes meta.json in `folder` through a temporary file and a rename. A
// link planted under the temporary name is removed, never written through.
Status write_partial_meta(const std::string& folder, const PartialMeta& meta);
// The record of `folder`, or nothing when the folder is not a real folder
// or its meta.json is missing, a link, unreadable or not a valid record.
std::optional<PartialMeta> read_partial_meta(const std::string& folder);

// True when `meta` was written for this sender and exactly these files
// (same count, same path bytes and size at each position).
bool meta_matches_offer(const PartialMeta& meta, std::string_view sender_id, const Offer& offer);
// The local name of every offered top-level item, in offer order, from the
// record's pairs (a later pair for the same offered name wins); nothing when
// an offered item has none.
std::optional<std::vector<std::string>> resumed_top_names(const PartialMeta& meta,
                                                          const Offer& offer);

// The indices of done.log's text: split at line feeds, each line trimmed of
// Unicode white space (CR included), empty lines skipped, each line an
// unsigned 32-bit decimal with an optional "+", others skipped; text that is
// not UTF-8 gives none.
std::set<std::uint32_t> parse_done_log(std::string_view text);
// The done set of `folder` for an offer of `file_count` files: parse_done_log
// of its done.log (none when it is missing, unreadable or a link), without
// indices at or beyond `file_count`.
std::set<std::uint32_t> read_done_log(const std::string& folder, std::size_t file_count);
// Appends "{idx}\n" to done.log (created 0666 before umask when missing).
Status append_done_log(const std::string& folder, std::uint32_t idx);

// <folder>/<idx>.part
std::string partial_file_path(const std::string& folder, std::uint32_t idx);
// The length of file idx's partial file; 0 when it is missing, unreadable or
// not a regular file (a link is not followed).
std::uint64_t partial_file_length(const std::string& folder, std::uint32_t idx);
// Opens file idx's partial file for reading and writing, positioned at
// `offset`, without following a link. Offset 0 starts a fresh file (whatever
// was under that name, a link included, is removed first; created 0666
// before umask); any other offset continues the existing regular file, cut
// to `offset` bytes. Returns the descriptor (close-on-exec); the caller
// closes it.
Result<int> open_partial_file(const std::string& folder, std::uint32_t idx, std::uint64_t offset);

}  // namespace wf
