// The resume folder of an incoming transfer: everything that lets it
// continue after an interruption, kept in the download folder's hidden
// partial folder ".wobblefern-partial":
//
//   <first 16 characters of the sender's id>-<tid>/
//     meta.json   the PartialMeta record: what was offered, local names
//     done.log    indices of files that arrived whole, one per line
//     moves.log   moves into place begun, noted before each (MoveNote)
//     <i>.part    the first bytes of file i as received so far
//
// Everything in it may have been changed by someone else on this computer
// while the node was not running, so what is read back is checked before it
// is used: local names must be single safe names, indices must name a file
// of the offer, and nothing is reached through a symbolic link: the folders
// are held open and entered without following one, and every file in them
// is opened relative to its folder without following one. The partial
// folder and the resume folders are private to the user (0700): their names
// and records tell what is being received. A resume folder without
// moves.log (written by an older receiver) resumes as before.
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

#include "platform/files.h"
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

// A folder of the partial area (the partial folder itself, or a folder in
// it) named `name` inside the open folder `parent`, reached without
// following a link. With `create` a missing one is made 0700. The folder
// must be a real folder (a link is "{path} is a symbolic link") owned by
// this user ("{path} belongs to another user": whoever owns it decides what
// lies in it); an existing one whose mode is not 0700 is made 0700, so that
// nobody else reads what is being received or plants anything in it.
Result<platform::OpenFolder> open_private_folder(const platform::OpenFolder& parent,
                                                 std::string_view name, bool create);
// The partial folder of the open download folder: open_private_folder().
Result<platform::OpenFolder> open_partial_folder(const platform::OpenFolder& download, bool create);
// The resume folder `name` in the partial folder of the open download
// folder, both through open_private_folder(). With `create`, it is made
// apart from remove_partial_folder_if_empty() in this process, and a
// partial folder that another program removed meanwhile is made again.
Result<platform::OpenFolder> open_resume_folder(const platform::OpenFolder& download,
                                                std::string_view name, bool create);
// Removes the partial folder of the open download folder when it holds
// nothing (a transfer or upload that ends leaves no empty one behind);
// failures are ignored.
void remove_partial_folder_if_empty(const platform::OpenFolder& download);
// Deletes the resume folder `name` of `download_dir` with all it holds,
// following no link on the way or inside; failures are ignored.
void remove_resume_folder(const std::string& download_dir, std::string_view name);

// True for a name that can stand for one entry directly inside a folder:
// UTF-8, 1 to 255 bytes, not "." or "..", and none of the characters that
// sanitize_file_name() replaces (control characters, / \ : * ? " < > |).
bool is_safe_local_name(std::string_view name);

// The record's text: pretty JSON with the keys tid, sender_id, files, tops,
// created in this order, pairs as lists of two, no line break at the end.
std::string partial_meta_json(const PartialMeta& meta);
// The most bytes the record of a new transfer of `offer` from `sender_id`
// can take: partial_meta_json() of its record with every local name as
// long as a name may be (kMaxNameBytes) and the longest `created`, counted
// without being written. The room an offer needs holds it beside the files:
// the record of an offer of many long paths and few bytes is far larger
// than its files.
std::uint64_t partial_meta_bound(const Offer& offer, std::string_view sender_id);
// The record from its text: an object with every key (none twice, unknown
// keys skipped) or a list of the five values; each element of files and
// tops a list of exactly two; only white space after it. A local name that
// fails is_safe_local_name() makes the whole record unusable. Read a piece
// at a time, one pair at a time: no tree of the whole record is made.
Result<PartialMeta> parse_partial_meta(std::string_view text);

// Writes meta.json in `folder` through a temporary file and a rename. A
// link planted under the temporary name is removed, never written through.
// The text goes to the file in pieces as it is made: a record of megabytes
// is never held whole.
Status write_partial_meta(const platform::OpenFolder& folder, const PartialMeta& meta);
// The same for the record `meta` with the files of `offer` in place of its
// own (which are not looked at): the record of an offer, written from the
// offer's paths without a copy of them.
Status write_partial_meta(const platform::OpenFolder& folder, const PartialMeta& meta,
                          const Offer& offer);
// The record of `folder`, or nothing when its meta.json is missing, a link,
// unreadable or not a valid record.
std::optional<PartialMeta> read_partial_meta(const platform::OpenFolder& folder);
// The record of `folder` without its files, or nothing as for
// read_partial_meta: read in pieces, holding a few of them and one path at
// a time, for what needs no more than its head (its age).
std::optional<PartialMeta> read_record_head(const platform::OpenFolder& folder);
// The record of `folder` when it is a valid record written for this sender
// and exactly the files of `offer` (read_partial_meta and
// meta_matches_offer), without its files, which are the offer's: nothing
// otherwise. Read in pieces and compared with the offer as it is read, so
// that what it holds meanwhile is a few pieces of its text and one path,
// not the record of many megabytes that an offer of long paths has.
std::optional<PartialMeta> read_record_of_offer(const platform::OpenFolder& folder,
                                                std::string_view sender_id, const Offer& offer);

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
std::set<std::uint32_t> read_done_log(const platform::OpenFolder& folder, std::size_t file_count);
// A log of a resume folder (done.log, moves.log) held open for appending,
// so that a transfer of many files opens each log once: opened at the
// first append (created 0666 before umask when missing; a planted pipe or
// link fails the append instead of blocking it or being followed) and
// closed when it goes. Appends of one line each; a line that cannot be
// written whole is taken back (the log is cut to its length before it), so
// a failed append leaves no part of a line behind.
class OpenLog {
 public:
  OpenLog(const platform::OpenFolder& folder, std::string_view name)
      : folder_(folder), name_(name) {}

  Status append(std::string_view line);

 private:
  const platform::OpenFolder& folder_;
  std::string name_;
  platform::UniqueFd fd_;
};

// "{idx}\n", the line of file idx in done.log.
std::string done_log_line(std::uint32_t idx);
// Appends done_log_line(idx) to done.log as OpenLog does.
Status append_done_log(const platform::OpenFolder& folder, std::uint32_t idx);
// Replaces done.log by one that lists `done`, through a temporary file and
// a rename.
Status write_done_log(const platform::OpenFolder& folder, const std::set<std::uint32_t>& done);

// A move of a verified partial file into place, noted before it is made:
// the file's index, its inode (a rename keeps it) and the place, relative
// to the download folder. A receiver stopped between the move and its line
// in done.log finds the file there by this note instead of receiving it a
// second time.
struct MoveNote {
  std::uint32_t idx = 0;
  std::uint64_t inode = 0;
  std::string path;  // safe names joined by "/"
  friend bool operator==(const MoveNote&, const MoveNote&) = default;
};
inline constexpr std::string_view kMovesLogName = "moves.log";
// The note's line in moves.log: "{idx} {inode} {path}\n".
std::string move_note_line(const MoveNote& note);
// Appends move_note_line(note) to moves.log as OpenLog does.
Status append_move_note(const platform::OpenFolder& folder, const MoveNote& note);
// The notes of moves.log, oldest first; none when it is missing, unreadable
// or a link; lines that are not a note of safe names are skipped.
std::vector<MoveNote> read_move_notes(const platform::OpenFolder& folder);
// The files among `notes` that are not in `done` and stand whole at their
// noted place in `download` (a regular file with the noted inode and the
// offered size, reached without following a link): they are appended to
// done.log, their partial files removed, and added to `done`.
void take_noted_moves(const platform::OpenFolder& folder, const platform::OpenFolder& download,
                      const Offer& offer, std::set<std::uint32_t>& done);

// "<idx>.part"
std::string partial_file_name(std::uint32_t idx);
// <folder>/<idx>.part
std::string partial_file_path(const std::string& folder, std::uint32_t idx);
// The length of file idx's partial file; 0 when it is missing, unreadable or
// not a regular file (a link is not followed).
std::uint64_t partial_file_length(const platform::OpenFolder& folder, std::uint32_t idx);
// Opens file idx's partial file for reading and writing, positioned at
// `offset`, without following a link. Offset 0 starts a fresh file
// (created 0666 before umask; whatever was under that name, a link
// included, is removed and the file made again); any other offset
// continues the existing regular file, cut to `offset` bytes. Returns the descriptor
// (close-on-exec); the caller closes it.
Result<int> open_partial_file(const platform::OpenFolder& folder, std::uint32_t idx,
                              std::uint64_t offset);

}  // namespace wf
