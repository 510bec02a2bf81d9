// How the commands print: whole texts, flushed at once, so that what the
// program printed is complete even when a later step ends the process.
#pragma once

#include <cstdio>
#include <string_view>

namespace wf {

// Writes `text` to `stream` (stdout or stderr) and flushes it.
void print(std::FILE* stream, std::string_view text);

}  // namespace wf
