// The settings and saved-state files of the data folder: how they are read
// and how a save replaces them without losing what the user had.
//
// Loading falls back to defaults when such a file does not read, and the
// next save would overwrite it. So a file that does not read is kept beside
// it, under "<stem>.damaged<ext>" ("config.damaged.json"), or
// "<stem>.damaged-N<ext>" when that name is taken: by the load that finds
// it, so that the user can be told where its bytes are, and again by a save
// that would replace it. An earlier kept file is never replaced, and a file
// kept once is not kept a second time.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"
#include "util/function_ref.h"
#include "util/result.h"

namespace wf {

// The name under which a damaged `target` is kept: n = 0 gives
// "config.damaged.json", n = 2 "config.damaged-2.json".
std::string damaged_path(std::string_view target, unsigned n);

// Whether the last name of `path` is one that damaged_path() gives
// ("<stem>.damaged<ext>", "<stem>.damaged-N<ext>").
bool is_damaged_name(std::string_view path);

// Gives `target` a second name under the first damaged_path() that is
// free, and returns that name. A name that already holds this file (the
// same file, or the same bytes where the file had to be copied) is
// returned as it is. `bytes` is what `target` holds when it could be read:
// where hard links are not supported (or the file lies on another disk)
// those bytes are copied instead; without them that fails. A symbolic link
// at `target` is followed: the file it leads to is kept, beside `target`.
Result<std::string> keep_damaged_file(const std::string& target, const std::string* bytes);

// Moves `target` aside to the name keep_damaged_file() gives it; `target`
// itself is then gone. When it cannot be kept it stays where it is.
Result<std::string> move_damaged_file(const std::string& target, const std::string* bytes);

// The line that tells the user about a file that did not read: "{path}
// could not be read ({why}); {consequence}. Its old bytes are kept in
// {kept}." (or "... It could not be kept aside: {error}.").
std::string damaged_file_notice(const std::string& path, const Error& why,
                                std::string_view consequence, const Result<std::string>& kept);

// The line that tells the user about a file that is not there behind its
// symbolic link (a disk that is not mounted), which is left alone: "{path}
// could not be read ({why}); {consequence}. The link is left as it is, and
// nothing is saved to it until Wobblefern starts again."
std::string unreachable_file_notice(const std::string& path, const Error& why,
                                    std::string_view consequence);

// The one JSON value of a whole file's text, which must be UTF-8 with only
// JSON white space around the value.
Result<json::Value> parse_record_text(std::string_view text);

// Replaces `target` with `contents` through a temporary file (mode 0600,
// flushed before the rename; store/atomic_file.h): a symbolic link at
// `target` is saved through, never replaced, and one that leads nowhere
// fails the save (file_behind()).
// When the file exists and is unreadable or its bytes fail `intact`, it is
// kept first under damaged_path() of `target`; when it cannot be kept,
// nothing is written and the error says why. REQUIRES: no other save of `target` runs
// at the same time in this process.
Status save_record_file(const std::string& target, std::string_view contents,
                        FunctionRef<bool(std::string_view)> intact);

}  // namespace wf
