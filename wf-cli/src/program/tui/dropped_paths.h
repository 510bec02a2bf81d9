// Paths out of text that was dropped, pasted or typed: a terminal delivers
// dropped files as plain text, quoted or escaped the way a shell writes
// them, or as "file://" URLs. These functions turn such a text into a list
// of path texts; the callers decide with it whether the text named paths at
// all. Nothing here changes the file system; only path_exists() reads its
// metadata. All functions are safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wf::tui {

// The paths in `text`. File URLs give their paths without consulting
// `exists`; otherwise the text's shell words when they all exist, else the
// whole text (one pair of enclosing quotes removed) when it exists, else the
// words, else the whole text. Empty for a text of white space only.
std::vector<std::string> parse_dropped_paths(std::string_view text,
                                             const std::function<bool(const std::string&)>& exists);

// The words of `text` as a POSIX shell splits a command line: blanks, tabs
// and line ends separate words; backslashes escape; single quotes are
// literal; double quotes allow \\ and \" inside; adjacent parts join. Empty
// when a quote is left open.
std::vector<std::string> split_shell_words(std::string_view text);

// The paths of the "file://" URLs among the white-space separated tokens of
// `text`, in order: the host part is dropped, escapes are decoded (a "+"
// stays a plus), and "/C:/x" becomes "C:/x". Tokens that are no such URL,
// have no path or do not decode are skipped.
std::vector<std::string> file_urls_to_paths(std::string_view text);

// True when the metadata of `path` can be read, following symbolic links;
// false for a dangling link and for a text holding a NUL character.
bool path_exists(const std::string& path);

// True when path_exists() holds for every path; true for an empty list.
bool all_paths_exist(const std::vector<std::string>& paths);

}  // namespace wf::tui
