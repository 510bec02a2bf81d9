// The JSON reader: a parser over one text with exact error messages.
//
// Every message of a syntax error ends with " at line L column C", where L
// counts lines from 1 and C is the number of bytes read on that line when
// the reader stopped. Nesting is limited: at most 127 arrays and objects
// inside one another (a budget of 128 from which each opening bracket takes
// one); the 128th level fails with "recursion limit exceeded".
//
// A parser may also be given a limit on the values it makes: every scalar,
// string, array and object at any depth counts one (an object's keys go
// with their values). The value beyond the limit fails with "too many
// values" before anything of it is made, so what a parsed tree holds is
// bounded by the limit and the length of its strings, whatever the text's
// shape: without it, a text of 2-byte values ("0,") parses into about 20
// times its size.
//
// Besides `parse`, the Parser offers a streaming interface (begin_value,
// enter_object, next_key, ...) for readers that act on members as they
// arrive and make only what they keep, such as the peer frame reader, which
// reads a frame straight into its fields.
//
// A string is given its room at once rather than grown by appending: as
// many bytes as its quotes enclose (string_extent), which its text never
// exceeds since escapes only shorten it.
//
// External synchronization required; a Parser reads one text once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "util/result.h"

namespace wf::json {

class Parser {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Parser(std::string_view text) : text_(text) {}
  // A parser that makes at most `max_values` values.
  Parser(std::string_view text, std::size_t max_values) : text_(text), values_left_(max_values) {}
  // A parser of a part of a longer text that begins `levels` arrays and
  // objects deep in it: they count toward the nesting limit.
  Parser(std::string_view text, std::size_t max_values, int levels)
      : text_(text), depth_(kDepthBudget - levels), values_left_(max_values) {}

  // Reads one complete value at the current place.
  Result<Value> parse_value();

  // Begins the value at the current place as parse_value does, with its
  // errors at the end of the text and beyond the value limit, and counts
  // it; gives its first byte and consumes nothing. The value is then read
  // with parse_begun, or entered (enter_object, enter_array) by a reader
  // that reads its members or elements itself.
  Result<char> begin_value();
  // Reads the value begun with first byte `first` (begin_value).
  Result<Value> parse_begun(char first);

  // Skips white space; the next byte, or nullopt at the end of the text.
  std::optional<char> peek_non_ws();

  // After the outer value: only white space may remain ("trailing characters").
  Status finish();

  // Streaming access. REQUIRES: peek_non_ws() returned '{' (or '[').
  // Takes one level of the depth budget and consumes the bracket.
  Status enter_object();
  Status enter_array();
  // The next key of the object, or nullopt after its closing brace (which is
  // consumed). `first` tracks whether a member was read; start with true.
  Result<std::optional<std::string>> next_key(bool& first);
  // Consumes the ":" after a key.
  Status object_colon();
  // True when another element follows (the comma, if any, is consumed);
  // false after the closing bracket (which is consumed).
  Result<bool> next_element(bool& first);
  // Gives back the depth level of the container just closed.
  void leave() { ++depth_; }

  // A message with the position of the last byte read appended.
  Error error(std::string_view message) const;
  // A message with the position of the next byte appended.
  Error peek_error(std::string_view message) const;
  // A record-level failure (which has no position yet) given the position of
  // the last byte read.
  Error with_position(const Error& e) const { return error(e.message()); }

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  // A parser of the same text from `offset`, at this one's depth and
  // without a limit on its values: for a reader that reads a second time a
  // part of the text it has read through (its values counted then).
  Parser again_from(std::size_t offset) const {
    Parser again(text_);
    again.pos_ = offset;
    again.depth_ = depth_;
    return again;
  }

 private:
  Result<Value> parse_number(bool negative);
  Result<Value> parse_long_number(std::size_t start);
  Status parse_ident(std::string_view rest);
  Result<std::string> parse_string_body();  // after the opening quote
  Status parse_escape(std::string& out);
  Result<unsigned> parse_hex4();
  Result<Value> parse_array_value();
  Result<Value> parse_object_value();
  Error error_at(std::size_t index, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
  std::size_t values_left_ = SIZE_MAX;
};

// Parses a whole text that must hold one JSON value and nothing but white
// space around it.
Result<Value> parse(std::string_view text);

// The bytes of `text` from `from` (just after a string's opening quote) up
// to the quote that ends the string (not one after a backslash), or up to
// the end of the text when none does: the most bytes the string's text can
// have, and the room a Parser gives it.
std::size_t string_extent(std::string_view text, std::size_t from);

}  // namespace wf::json
