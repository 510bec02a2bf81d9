/*
 * Writes texts to the standard streams and pads strings for columns, with one shared helper
 * working out the missing spaces for either side.
 */
#include "cli/output.h"

#include <cstdio>

#include "util/utf8.h"

namespace wf {

namespace {

void print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string fill(std::string_view text, std::size_t width) {
  const std::size_t n = count_characters(text);
  // The comparison must come first: the subtraction is unsigned, so 30 characters in a width of 24
  // would wrap to a huge count.
  return n >= width ? std::string() : std::string(width - n, ' ');
}

}  // namespace

void print_out(std::string_view text) { print(stdout, text); }

void print_err(std::string_view text) { print(stderr, text); }

std::string pad_right(std::string_view text, std::size_t width) {
  return std::string(text) + fill(text, width);
}

std::string pad_left(std::string_view text, std::size_t width) {
  return fill(text, width) + std::string(text);
}

}  // namespace wf
