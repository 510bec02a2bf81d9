/*
 * Turns values into JSON text appended to the string the caller supplied, either from a whole
 * Value tree or from single calls. Every value first passes through before_value(), which writes
 * whatever separator is due; key() does that for an object member and leaves after_key_ set, so
 * that the member's value adds no second one. The state behind this is stack_, with one flag per
 * open container. Callers must pair each begin with its end and call key() before each value in an
 * object, as nothing here checks it.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace wf::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not yet copied. Plain bytes only extend it, and it is appended in one
  // piece when an escape or the end of the text is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  // The shortest digits that read back as d, from the scientific form
  // ("1.8446744073709552e+19"), then laid out as plain decimals while the
  // point falls within 16 digits and in exponent form beyond.
  char buf[64];
  // The buffer is ample, as the shortest scientific form of a double takes at most 24 characters
  // ("-2.2250738585072014e-308"), so the error code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits(1, s[0]);
  // A single digit comes without a point, as in "1e+16", where e is 1 and there is no fraction to
  // take.
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp10 = 0;
  // Starts two past the 'e' because to_chars always writes a sign there, even for a positive
  // exponent.
  for (char c : s.substr(e + 2)) exp10 = exp10 * 10 + (c - '0');
  if (s[e + 1] == '-') exp10 = -exp10;
  // Zero arrives as "0e+00"; the sign already in out is kept, so negative zero gives "-0.0".
  if (digits == "0") return out + "0.0";

  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // All digits lie before the point: 1500 has digits "15", exp10 3 and point 4, so two zeros are
  // added to give "1500.0".
  if (point >= n && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 has digits "1" and point -4, the lowest that stays plain, so four zeros follow "0.";
    // 0.000001 has point -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::next_member() {
  // The flag is false only until the container's first member, which therefore gets no comma. A
  // container must be open, since back() on an empty stack is undefined.
  if (stack_.back()) out_.push_back(',');
  stack_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::before_value() {
  // The key has already written the separator and the colon, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) next_member();
}

void Writer::key(std::string_view k) {
  next_member();
  append_escaped(out_, k);
  out_ += (style_ == Style::Pretty) ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value(), which has to mark this object as a member of the container
  // around it.
  stack_.push_back(false);
}

void Writer::end_object() {
  // Read before the pop, while the line break comes after it, so that the bracket is indented at
  // the outer depth. An empty container closes on the same line, as "{}".
  bool had = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(false);
}

void Writer::end_array() {
  bool had = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent();
  out_.push_back(']');
}

void Writer::strings(std::span<const std::string> items) {
  begin_array();
  for (const std::string& item : items) string(item);
  end_array();
}

void Writer::optional_string(const std::optional<std::string>& s) {
  if (s) {
    string(*s);
  } else {
    null();
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

template <class Int>
void Writer::integer(Int n) {
  before_value();
  char buf[24];  // the longest 64-bit integer has 20 digits and a sign
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out_.append(buf, end);
}

void Writer::u64(std::uint64_t n) { integer(n); }

void Writer::i64(std::int64_t n) { integer(n); }

void Writer::f64(double d) {
  before_value();
  out_ += format_double(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: null(); break;
    case Value::Type::Bool: boolean(v.as_bool()); break;
    case Value::Type::UInt: u64(v.as_u64()); break;
    case Value::Type::Int: i64(v.as_i64()); break;
    case Value::Type::Double: f64(v.as_double()); break;
    case Value::Type::String: string(v.as_string()); break;
    case Value::Type::Sequence:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Type::Map:
      begin_object();
      for (const auto& [k, item] : v.as_object()) {
        key(k);
        value(item);
      }
      end_object();
      break;
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer(out).value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  Writer(out, Writer::Style::Pretty).value(v);
  return out;
}

}  // namespace wf::json
