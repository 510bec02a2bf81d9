// Where received files go: the local path of an offered path under the
// download folder, and the move of each verified partial file into place.
//
// A received file never replaces a file that is already there: when its
// name is taken at the moment of the move, it gets the numbered form
// ("report__2.pdf"). Its folders are entered and created from the open
// download folder without following a link, and each move is noted in the
// resume folder before it is made (see MoveNote), so that a receiver
// stopped right after a move keeps that file as done; once in place, the
// file is recorded in done.log.
//
// Blocking file calls, made in the task of the transfer (each is short);
// one FilePlacer serves one transfer's task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "transfer/resume_folder.h"
#include "util/result.h"

namespace wf {

// Offered top-level name to local name.
using TopNames = std::map<std::string, std::string, std::less<>>;

// Where an offered path goes under the download folder: the local name of
// its first component followed by its other components, each made safe
// ("." and ".." dropped, the rest through sanitize_file_name), joined by
// "/"; nothing when the first component is not an offered item.
std::optional<std::string> local_relative_path(std::string_view rel, const TopNames& top_names);

// A walk over the components of a path's text: the next usable component
// (not empty, ".", or ".."), already sanitized; nothing at the end.
struct ComponentWalk {
  std::string_view rest;
};
std::optional<std::string> next_safe_component(ComponentWalk& walk);

class FilePlacer {
 public:
  // Both folders are held open by the caller for as long as the placer
  // lives.
  FilePlacer(const platform::OpenFolder& download, const platform::OpenFolder& resume_folder)
      : download_(download),
        resume_folder_(resume_folder),
        done_log_(resume_folder, kDoneLogName),
        moves_log_(resume_folder, kMovesLogName) {}
  FilePlacer(const FilePlacer&) = delete;
  FilePlacer& operator=(const FilePlacer&) = delete;

  // Moves the partial file of file `idx`, whose inode is `inode`, to
  // `local` under the download folder, never over an existing file: a
  // taken name gets the numbered form, "__2", "__3", ... The folder is
  // entered (and made) without following a link and held for the files
  // after it in the same folder; each attempt is noted in moves.log before
  // it is made.
  Status move_into_place(std::uint32_t idx, std::uint64_t inode, const std::string& local);

  // Records file `idx` in done.log.
  Status record_done(std::uint32_t idx) { return done_log_.append(done_log_line(idx)); }

 private:
  Status enter_target(const std::string& parent);

  const platform::OpenFolder& download_;
  const platform::OpenFolder& resume_folder_;
  OpenLog done_log_;
  OpenLog moves_log_;
  // The folder the last file was moved to, held open, and its path under
  // the download folder.
  std::optional<platform::OpenFolder> target_;
  std::string target_rel_;
};

}  // namespace wf
