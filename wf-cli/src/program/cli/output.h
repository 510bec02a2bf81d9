// How the commands write their texts, and the padded columns of their
// lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wf {

// Write `text` to standard output or standard error and flush it at once,
// so that what a command printed is complete even when the process ends
// right after, and progress lines show as they come.
void print_out(std::string_view text);
void print_err(std::string_view text);

// "\r" and the sequence that erases the whole terminal line: the start of
// every progress and result line, which overwrites the line before it.
inline constexpr std::string_view kClearLine = "\r\x1b[2K";

// `text` filled with spaces on its right, or on its left, up to `width`
// characters (Unicode scalar values, not bytes or cells). A longer text is
// kept whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace wf
