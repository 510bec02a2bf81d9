/*
 * Reads JSON text by recursive descent and builds a Value tree, reporting a failure as an Error
 * that carries a line and a column. All reading steps share the cursor pos_ over text_, and two
 * budgets, depth_ and values_left_, limit nesting and the number of values. Control runs from
 * parse_value through begin_value, which finds the first character, to parse_begun, which picks a
 * reader by it; arrays and objects call back into parse_value for their contents. A caller that
 * wants the whole text to be one document has to call finish after the value, as parse does.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/utf8.h"

namespace wf::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The line and column reported for a byte offset of `text`.
struct Position {
  std::size_t line;
  std::size_t column;
};

// Scans from the start of the text, so the cost is paid only when an error is built. Lines count
// from 1. The column is the number of bytes, not characters, between the last newline and the
// offset.
Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

}  // namespace

Error Parser::error_at(std::size_t index, std::string_view message) const {
  Position p = position_of(text_, index);
  std::string m(message);
  m += " at line ";
  m += std::to_string(p.line);
  m += " column ";
  m += std::to_string(p.column);
  return Error(std::move(m), ErrorKind::InvalidData);
}

// For use after the offending character was consumed: pos_ is then one past it, which makes the
// column 1-based.
Error Parser::error(std::string_view message) const { return error_at(pos_, message); }

// For use while the offending character is still unread. The added 1 gives the same 1-based column
// as error(): in "[1 2]" the 2 is at offset 3 and is reported as column 4. At the end of the text
// the index stays at the text's size.
Error Parser::peek_error(std::string_view message) const {
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

// Leaves the returned character unread, so callers advance pos_ themselves. An empty optional
// means the end of the text; it compares unequal to every character, which lets callers test c ==
// '}' without checking for the end first.
std::optional<char> Parser::peek_non_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

Status Parser::finish() {
  if (peek_non_ws()) return peek_error("trailing characters");
  return {};
}

// Matches what is left of a literal after its first letter. What follows the literal is not
// examined: in "nullx" the null is accepted and the x is left for the next read to reject.
Status Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    char c = text_[pos_++];
    if (c != expected) return error("expected ident");
  }
  return {};
}

Result<Value> Parser::parse_value() {
  WF_TRY_ASSIGN(const char first, begin_value());
  return parse_begun(first);
}

// Charges one value to the budget, containers included, so [1,2] uses three; object keys are not
// charged. The first character stays unread, as parse_begun expects.
Result<char> Parser::begin_value() {
  auto c = peek_non_ws();
  if (!c) return peek_error("EOF while parsing a value");
  if (values_left_ == 0) return peek_error("too many values");
  --values_left_;
  return *c;
}

// Needs pos_ to be on `first`, as begin_value leaves it. Literals, the minus sign and the opening
// quote are consumed here, while digits and brackets are left to the function called.
Result<Value> Parser::parse_begun(char first) {
  switch (first) {
    case 'n':
      ++pos_;
      WF_TRY(parse_ident("ull"));
      return Value();
    case 't':
      ++pos_;
      WF_TRY(parse_ident("rue"));
      return Value(true);
    case 'f':
      ++pos_;
      WF_TRY(parse_ident("alse"));
      return Value(false);
    case '-': ++pos_; return parse_number(true);
    case '"': {
      ++pos_;
      WF_TRY_ASSIGN(std::string s, parse_string_body());
      return Value(std::move(s));
    }
    case '[': return parse_array_value();
    case '{': return parse_object_value();
    default:
      if (is_digit(first)) return parse_number(false);
      return peek_error("expected value");
  }
}

Result<Value> Parser::parse_number(bool negative) {
  // The minus sign is already consumed, so step back to include it: parse_long_number converts the
  // text again from this index.
  const std::size_t start = negative ? pos_ - 1 : pos_;
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  char c = text_[pos_++];
  std::uint64_t significand = 0;
  if (c == '0') {
    // A zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1 go on.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // Tests before multiplying so that the sum cannot wrap. With 1844674407370955161 read so
      // far, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 goes to the
      // double path. pos_ still points at the digit that did not fit.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return parse_long_number(start);
      }
      significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return error("invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
    return parse_long_number(start);
  }
  if (!negative) return Value::from_u64(significand);
  // -0 and values below the i64 range are read as doubles.
  if (significand == 0 ||
      significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return Value::from_double(-static_cast<double>(significand));
  }
  // The unsigned subtraction wraps to the two's complement pattern, so a significand of 2^63
  // becomes the lowest i64 without negating a signed value that has no positive counterpart.
  return Value::from_i64(static_cast<std::int64_t>(0 - significand));
}

// A number with a fraction, an exponent or too many digits for 64 bits:
// validated here, converted by from_chars (correctly rounded).
Result<Value> Parser::parse_long_number(std::size_t start) {
  std::size_t p = pos_;
  const std::size_t n = text_.size();
  while (p < n && is_digit(text_[p])) ++p;
  long exp_adjust = 0;  // decimal exponent of the first digit, roughly
  {
    std::size_t int_begin = start + (text_[start] == '-' ? 1 : 0);
    exp_adjust = static_cast<long>(p - int_begin);
  }
  bool fraction_all_zero = true;
  bool int_all_zero = true;
  for (std::size_t i = start; i < p; ++i) {
    if (is_digit(text_[i]) && text_[i] != '0') int_all_zero = false;
  }
  if (p < n && text_[p] == '.') {
    ++p;
    std::size_t digits_begin = p;
    while (p < n && is_digit(text_[p])) {
      if (text_[p] != '0') fraction_all_zero = false;
      ++p;
    }
    // At least one digit must follow the point, so "1." and "1.e5" both fail.
    if (p == digits_begin) {
      pos_ = p;
      if (p < n) return peek_error("invalid number");
      return peek_error("EOF while parsing a value");
    }
    if (int_all_zero) {
      // 0.000123: the first significant digit sits after the zeros.
      std::size_t q = digits_begin;
      while (q < p && text_[q] == '0') ++q;
      exp_adjust = -static_cast<long>(q - digits_begin);
    }
  }
  long exponent = 0;
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) {
      exp_negative = text_[p] == '-';
      ++p;
    }
    if (p >= n) {
      pos_ = p;
      return error("EOF while parsing a value");
    }
    if (!is_digit(text_[p])) {
      pos_ = p + 1;
      return error("invalid number");
    }
    while (p < n && is_digit(text_[p])) {
      // Stops growing once it reaches 100000, so it stays below a million and cannot overflow
      // however many digits follow. The remaining digits are still consumed, and from_chars reads
      // the full exponent from the text.
      if (exponent < 100000) exponent = exponent * 10 + (text_[p] - '0');
      ++p;
    }
    if (exp_negative) exponent = -exponent;
  }
  pos_ = p;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + p, value);
  if (ec == std::errc::result_out_of_range) {
    const bool is_zero = int_all_zero && fraction_all_zero;
    // The same error code covers both directions. For 1e-400 the estimate is 1 - 400, below zero,
    // so it reads as zero with its sign kept; for 1e400 it is 1 + 400, so it is an error.
    if (is_zero || exp_adjust + exponent < 0) {
      value = (text_[start] == '-') ? -0.0 : 0.0;  // underflow reads as zero
    } else {
      return error("number out of range");
    }
  } else if (ec != std::errc() || ptr != text_.data() + p) {
    return error("invalid number");
  }
  if (std::isinf(value)) return error("number out of range");
  return Value::from_double(value);
}

Result<unsigned> Parser::parse_hex4() {
  // Too short a rest is the end of the input, whatever its characters.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error("EOF while parsing a string");
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(text_[pos_++]);
    if (h < 0) return error("invalid escape");
    n = n * 16 + static_cast<unsigned>(h);
  }
  return n;
}

// Expects the backslash to be consumed already and appends the decoded character to `out` as
// UTF-8.
Status Parser::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return error("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  WF_TRY_ASSIGN(unsigned n1, parse_hex4());
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n1 >= 0xD800 && n1 <= 0xDBFF) {
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    if (text_[pos_] != '\\') {
      ++pos_;
      return error("unexpected end of hex escape");
    }
    ++pos_;
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    if (text_[pos_] != 'u') {
      ++pos_;
      return error("unexpected end of hex escape");
    }
    ++pos_;
    WF_TRY_ASSIGN(unsigned n2, parse_hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }
  append_utf8(out, n1);
  return {};
}

// Counts the raw bytes from `from` to the closing quote, or to the end of the text if there is
// none. In a\"b" the quote at 2 is skipped with its backslash at 1, and the result is 4. Nothing
// is validated here.
std::size_t string_extent(std::string_view text, std::size_t from) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin + std::min(from, text.size());
  // The first quote from `at`, looked for again only once `at` passed it.
  const char* quote = nullptr;
  while (at < end) {
    if (quote == nullptr || quote < at) {
      quote = static_cast<const char*>(std::memchr(at, '"', end - at));
      if (quote == nullptr) quote = end;
    }
    // Only a backslash before the candidate quote matters; without one, that quote is the closing
    // one.
    const auto* escape = static_cast<const char*>(std::memchr(at, '\\', quote - at));
    if (escape == nullptr) return static_cast<std::size_t>(quote - begin) - from;
    at = escape + 2;  // the backslash and the byte it escapes
  }
  return text.size() - std::min(from, text.size());
}

// Starts just after the opening quote and ends just after the closing one. Used for both string
// values and object keys.
Result<std::string> Parser::parse_string_body() {
  // Given its room at once: its text is no longer than the bytes between
  // its quotes, and appending would leave up to twice that.
  std::string out;
  out.reserve(string_extent(text_, pos_));
  const std::size_t n = text_.size();
  for (;;) {
    // Copy the run up to the next quote, backslash or control byte at once.
    std::size_t run = pos_;
    while (run < n) {
      // Unsigned, because where char is signed the bytes of multi-byte characters would be
      // negative and pass for control bytes.
      unsigned char b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++run;
    }
    if (run > pos_) {
      std::string_view piece = text_.substr(pos_, run - pos_);
      std::size_t valid = valid_utf8_prefix(piece);
      if (valid != piece.size()) {
        // A sequence cut by a quote or escape is as invalid as a bad byte.
        pos_ = run;
        return error("invalid unicode code point");
      }
      out.append(piece);
      pos_ = run;
    }
    if (pos_ >= n) return error("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c == '\\') {
      WF_TRY(parse_escape(out));
      continue;
    }
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Takes one level from depth_ for arrays and objects alike, so a starting value of N allows N - 1
// nested containers. This is what bounds the recursion. The matching leave() is reached only when
// the container closes properly, so a failed parse does not give its levels back.
Status Parser::enter_object() {
  if (--depth_ == 0) return peek_error("recursion limit exceeded");
  ++pos_;
  return {};
}

Status Parser::enter_array() { return enter_object(); }

// An empty optional means the closing brace was consumed; an empty key "" is still a present
// string. `first` starts true and is cleared here, so that a comma is required before each later
// key and refused before the first one.
Result<std::optional<std::string>> Parser::next_key(bool& first) {
  auto c = peek_non_ws();
  if (c == '}') {
    ++pos_;
    return std::optional<std::string>();
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek_non_ws();
  } else if (c) {
    if (!first) return peek_error("expected `,` or `}`");
  } else {
    return peek_error("EOF while parsing an object");
  }
  first = false;
  if (!c) return peek_error("EOF while parsing a value");
  if (*c == '"') {
    ++pos_;
    WF_TRY_ASSIGN(std::string key, parse_string_body());
    return std::optional<std::string>(std::move(key));
  }
  if (*c == '}') return peek_error("trailing comma");
  return peek_error("key must be a string");
}

Status Parser::object_colon() {
  auto c = peek_non_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c) return peek_error("expected `:`");
  return peek_error("EOF while parsing an object");
}

// True leaves pos_ on the first character of the element, false means the closing bracket was
// consumed. A leading comma is not caught here: for "[,1]" this returns true and parse_value then
// fails with "expected value".
Result<bool> Parser::next_element(bool& first) {
  auto c = peek_non_ws();
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek_non_ws();
  } else if (c) {
    if (!first) return peek_error("expected `,` or `]`");
  } else {
    return peek_error("EOF while parsing a list");
  }
  first = false;
  if (!c) return peek_error("EOF while parsing a value");
  if (*c == ']') return peek_error("trailing comma");
  return true;
}

Result<Value> Parser::parse_array_value() {
  WF_TRY(enter_array());
  Array items;
  bool first = true;
  for (;;) {
    WF_TRY_ASSIGN(bool more, next_element(first));
    if (!more) break;
    WF_TRY_ASSIGN(Value v, parse_value());
    items.push_back(std::move(v));
  }
  leave();
  return Value(std::move(items));
}

Result<Value> Parser::parse_object_value() {
  WF_TRY(enter_object());
  Object members;
  bool first = true;
  for (;;) {
    WF_TRY_ASSIGN(std::optional<std::string> key, next_key(first));
    if (!key) break;
    WF_TRY(object_colon());
    WF_TRY_ASSIGN(Value v, parse_value());
    // Members are appended in the order of the text with no look at earlier keys, so a repeated
    // key adds another entry.
    members.emplace_back(std::move(*key), std::move(v));
  }
  leave();
  return Value(std::move(members));
}

// Accepts exactly one value with optional whitespace around it; empty or blank text is an error.
Result<Value> parse(std::string_view text) {
  Parser p(text);
  WF_TRY_ASSIGN(Value v, p.parse_value());
  WF_TRY(p.finish());
  return v;
}

}  // namespace wf::json
