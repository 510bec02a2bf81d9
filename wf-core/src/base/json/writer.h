// The JSON writer: compact text (frames, service lines, history lines) or
// pretty text with a two-space indent (settings, saved state, resume
// records).
//
// Strings are escaped as little as JSON allows: \" and \\, the short escapes
// \b \t \n \f \r, \u00xx with lower-case hex for the other control bytes;
// the solidus and every non-ASCII character are written unchanged.
//
// Members are separated automatically: key() writes the comma that a member
// other than the first needs. External synchronization required.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace wf::json {

void append_escaped(std::string& out, std::string_view text);  // with the quotes

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts a member of the current object.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void string(std::string_view s);
  void value(const Value& v);
  // A list of texts as an array.
  void strings(std::span<const std::string> items);
  // A text, or null when there is none.
  void optional_string(const std::optional<std::string>& s);

  // key() followed by the value.
  void field(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void field(std::string_view k, const char* s) {
    key(k);
    string(s);
  }
  void field(std::string_view k, const std::string& s) {
    key(k);
    string(s);
  }
  void field(std::string_view k, bool b) {
    key(k);
    boolean(b);
  }
  void field_u64(std::string_view k, std::uint64_t n) {
    key(k);
    u64(n);
  }
  void field_i64(std::string_view k, std::int64_t n) {
    key(k);
    i64(n);
  }
  void field_null(std::string_view k) {
    key(k);
    null();
  }

 private:
  // The comma and, in the pretty style, the line break before a member or
  // an element other than the first.
  void next_member();
  void before_value();
  void newline_indent();
  template <class Int>
  void integer(Int n);

  std::string& out_;
  Style style_;
  std::vector<bool> stack_;  // per open container: has it a member yet
  bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// The shortest digits that read back as `d`, always with a decimal point or
// an exponent: plain while the decimal point falls within the first 16
// digits ("1.0", "1.5", "0.0001", "1000000000000000.0"), in exponent form
// beyond ("1e16", "1e20", "1.8446744073709552e19", "1e-7"); "null" for NaN
// and infinities.
std::string format_double(double d);

}  // namespace wf::json
