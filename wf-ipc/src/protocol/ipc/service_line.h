// One line of the service socket, in either direction: one JSON value at the
// start of the text (nesting at most 127 levels deep), read into a record,
// then nothing but JSON white space. The caller has taken off the line end.
#pragma once

#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "util/result.h"

namespace wf {

// Parses the value, reads it with `read` (a function of const json::Value&
// giving Result<T>), and only then looks for trailing characters: a line
// that no reading accepts fails with the reader's error even when more text
// follows the value.
template <class T, class F>
Result<T> read_service_line(std::string_view text, F&& read) {
  json::Parser parser(text);
  WF_TRY_ASSIGN(json::Value v, parser.parse_value());
  WF_TRY_ASSIGN(T out, read(v));
  WF_TRY(parser.finish());
  return out;
}

}  // namespace wf
