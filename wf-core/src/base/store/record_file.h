// The settings and saved-state files of the data folder: how they are read
// and how a save replaces them without losing what the user had.
//
// Loading falls back to defaults when such a file does not read, and the
// next save would overwrite it. So a save first keeps a file that does not
// read beside it, under "<stem>.damaged<ext>" ("config.damaged.json"), or
// "<stem>.damaged-N<ext>" when that name is taken; an earlier kept file is
// never replaced.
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

// The one JSON value of a whole file's text, which must be UTF-8 with only
// JSON white space around the value.
Result<json::Value> parse_record_text(std::string_view text);

// Replaces `target` with `contents` through temp_path_for(target) (mode
// 0600, flushed before the rename; store/atomic_file.h).
// When `target` exists and is unreadable or its bytes fail `intact`, it is
// kept first under damaged_path(); when it cannot be kept, nothing is
// written and the error says why. REQUIRES: no other save of `target` runs
// at the same time in this process.
Status save_record_file(const std::string& target, std::string_view contents,
                        FunctionRef<bool(std::string_view)> intact);

}  // namespace wf
