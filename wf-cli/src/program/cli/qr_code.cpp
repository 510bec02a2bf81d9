#include "cli/qr_code.h"

#include <cstring>
#include <memory>

#include <qrencode.h>

namespace wf {

namespace {

struct CodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, CodeFree>;

struct InputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

constexpr int kQuietZone = 4;

// Indexed by upper * 2 + lower, 1 being a light cell.
constexpr std::string_view kGlyphs[4] = {" ", "\u2584", "\u2580", "\u2588"};

// The encoder with its automatic choice of segments and version. Its
// string entry point stops at a NUL byte and refuses the empty text, so
// those two go in as one 8-bit segment (no data at all for the empty text,
// which still gives a version 1 symbol). Letters keep their case.
Code encode(std::string_view text) {
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    const std::string owned(text);
    return Code(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return nullptr;
  if (!text.empty() && QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return nullptr;
  }
  return Code(QRcode_encodeInput(input.get()));
}

}  // namespace

std::vector<std::string> render_qr(std::string_view text) {
  Code code = encode(text);
  if (!code) return {};

  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // 1: light module or quiet zone; 0: dark module (bit 0 of the encoder's
  // byte).
  std::vector<unsigned char> canvas(static_cast<std::size_t>(size) * size, 1);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((code->data[y * width + x] & 1) != 0) {
        canvas[static_cast<std::size_t>(y + kQuietZone) * size + (x + kQuietZone)] = 0;
      }
    }
  }
  auto cell = [&](int row, int col) -> int {
    return row < size ? canvas[static_cast<std::size_t>(row) * size + col] : 0;
  };

  std::vector<std::string> lines;
  for (int row = 0; row < size; row += 2) {
    std::string line;
    for (int col = 0; col < size; ++col) line += kGlyphs[cell(row, col) * 2 + cell(row + 1, col)];
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace wf
