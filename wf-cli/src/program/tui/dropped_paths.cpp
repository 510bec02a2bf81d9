/*
 * Turns pasted or typed text into path strings by trying several readings in a fixed order. Text
 * that begins with the file scheme is read as URLs only; other text is split into shell words and,
 * failing that, taken as one path. The `exists` callback chooses between those last two readings.
 * The result may still name nothing that exists, which is why input_line.cpp checks it with
 * all_paths_exist before attaching.
 */
#include "tui/dropped_paths.h"

#include <sys/stat.h>

#include <algorithm>

#include "store/ids_and_text.h"
#include "util/utf8.h"

namespace wf::tui {

namespace {

constexpr std::string_view kFileScheme = "file://";

bool starts_with_file_scheme(std::string_view text) {
  if (text.size() < kFileScheme.size()) return false;
  for (std::size_t i = 0; i < kFileScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kFileScheme[i]) return false;
  }
  return true;
}

// The tokens of `text` between runs of Unicode white space.
std::vector<std::string> white_space_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string token;
  for (char32_t c : decode_utf8_lossy(text)) {
    // A token ends only if it holds something, so a run of white space yields no empty tokens.
    if (!is_unicode_white_space(c)) {
      append_utf8(token, c);
    } else if (!token.empty()) {
      tokens.push_back(std::move(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

std::optional<std::string> file_url_path(std::string_view token) {
  if (!starts_with_file_scheme(token)) return std::nullopt;
  const std::string_view rest = token.substr(kFileScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string escaped;
  for (char c : rest.substr(slash)) {
    if (c == '+') {
      escaped += "%2B";  // percent_decode reads "+" as a blank
    } else {
      escaped += c;
    }
  }
  std::optional<std::string> path = percent_decode(escaped);
  if (!path) return std::nullopt;
  const std::string& p = *path;
  // The size test here also covers the reads of p[0] and p[2] below.
  const bool letter =
      p.size() > 2 && ((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z'));
  if (letter && p[0] == '/' && p[2] == ':') path->erase(0, 1);
  return path;
}

// `text` without one pair of enclosing quotes of the same kind.
std::string_view without_enclosing_quotes(std::string_view text) {
  // A lone quote character would otherwise count as both the opening and the closing one.
  if (text.size() < 2) return text;
  const char first = text.front();
  if ((first == '\'' || first == '"') && text.back() == first)
    return text.substr(1, text.size() - 2);
  return text;
}

// Adds the double-quoted section that starts after the quote at `i` to
// `word`; returns the index after its closing quote, or npos when it never
// closes.
std::size_t read_double_quoted(std::string_view text, std::size_t i, std::string& word) {
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return i + 1;
    // A backslash before any other character is kept, so "a\b" in double quotes stays three
    // characters.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      word += text[i + 1];
      i += 2;
      continue;
    }
    word += c;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' between blanks gives one empty word, while blanks alone
  // give none.
  bool begun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (begun) words.push_back(std::move(word));
      word.clear();
      begun = false;
      ++i;
      continue;
    }
    begun = true;
    if (c == '\\') {
      word += i + 1 < text.size() ? text[i + 1] : '\\';
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      // An open quote discards the words found so far, so a text such as "don't" gives an empty
      // list and parse_dropped_paths falls back to the whole text.
      if (close == std::string_view::npos) return {};
      word += text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      i = read_double_quoted(text, i + 1, word);
      if (i == std::string_view::npos) return {};
    } else {
      word += c;
      ++i;
    }
  }
  if (begun) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> file_urls_to_paths(std::string_view text) {
  std::vector<std::string> paths;
  for (const std::string& token : white_space_tokens(text)) {
    if (std::optional<std::string> path = file_url_path(token)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::string> parse_dropped_paths(
    std::string_view text, const std::function<bool(const std::string&)>& exists) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return {};
  // There is no fallback from here: if no URL can be read the result is empty, and a paste is then
  // inserted as plain text.
  if (starts_with_file_scheme(trimmed)) return file_urls_to_paths(trimmed);
  std::vector<std::string> words = split_shell_words(trimmed);
  const std::string whole(without_enclosing_quotes(trimmed));
  const bool all_exist =
      std::all_of(words.begin(), words.end(), [&](const std::string& w) { return exists(w); });
  // The emptiness test is needed because all_of is true for an empty list.
  if (!words.empty() && all_exist) return words;
  // Catches an unescaped name with blanks: for "my file.txt" the words "my" and "file.txt" do not
  // both exist, but the whole text does, so it is one path.
  if (exists(whole) || words.empty()) return {whole};
  return words;
}

bool path_exists(const std::string& path) {
  // c_str() ends at the first NUL for stat, which would then look up a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool all_paths_exist(const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(),
                     [](const std::string& p) { return path_exists(p); });
}

}  // namespace wf::tui
