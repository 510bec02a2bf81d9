// Reads back a QR code that the program drew with half blocks: the lines
// become a picture (one module, four pixels square) that zbarimg, from
// Debian's zbar-tools, decodes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "run_program.h"
#include "store/temp_dir.h"

namespace wf::testing {

inline constexpr const char* kZbarImg = "/usr/bin/zbarimg";

// The modules of one glyph column: {upper light, lower light}; nothing for
// a character that is not one of the four glyphs.
inline std::optional<std::pair<bool, bool>> glyph_cells(std::string_view glyph) {
  if (glyph == " ") return std::pair{false, false};
  if (glyph == "\u2584") return std::pair{false, true};
  if (glyph == "\u2580") return std::pair{true, false};
  if (glyph == "\u2588") return std::pair{true, true};
  return std::nullopt;
}

// The half-block lines as rows of modules, true for light. Fails the test
// on a character that is not a glyph.
inline std::vector<std::vector<bool>> qr_modules(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const std::string& line : lines) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t len = line[i] == ' ' ? 1 : 3;
      auto cells = glyph_cells(std::string_view(line).substr(i, len));
      if (!cells) {
        ADD_FAILURE() << "not a QR glyph in: " << line;
        return {};
      }
      upper.push_back(cells->first);
      lower.push_back(cells->second);
      i += len;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// What zbarimg reads from the lines, or nothing when it finds no code.
inline std::optional<std::string> decode_qr_lines(const std::vector<std::string>& lines) {
  constexpr int kScale = 4;
  const auto rows = qr_modules(lines);
  if (rows.empty()) return std::nullopt;
  const int height = static_cast<int>(rows.size()) * kScale;
  const int width = static_cast<int>(rows.front().size()) * kScale;
  std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (const auto& row : rows) {
    std::string pixels;
    for (bool light : row) pixels.append(kScale, light ? '\xFF' : '\x00');
    for (int k = 0; k < kScale; ++k) pgm += pixels;
  }
  TempDir dir;
  write_bytes(dir / "code.pgm", pgm);
  ProgramRun run = run_program(kZbarImg, {"--raw", "-q", dir / "code.pgm"});
  if (run.exit_status != 0) return std::nullopt;
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// The lines of `text` from the top, up to the first line that is not made
// of QR glyphs.
inline std::vector<std::string> leading_qr_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    if (line.empty() || line.find_first_not_of(" \xE2\x96\x80\x84\x88") != std::string::npos) break;
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace wf::testing
