#include "store/record_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "json/reader.h"
#include "store/atomic_file.h"
#include "util/utf8.h"

namespace wf {

namespace {

// Gives the damaged file a second name, so that the rename of the save only
// takes its first one away. Where hard links are not supported, the bytes
// read (when they could be read) are copied instead.
Status keep_damaged(const std::string& target, const std::string* bytes) {
  for (unsigned n = 0;; n = n == 0 ? 2 : n + 1) {
    const std::string kept = damaged_path(target, n);
    if (::link(target.c_str(), kept.c_str()) == 0) return {};
    if (errno == EEXIST) continue;
    const Error link_error = Error::last_os_error();
    if (bytes == nullptr) return link_error.context("could not keep damaged file " + target);
    Status st = write_synced_file(kept, O_EXCL, *bytes, 0600);
    if (st.ok()) return {};
    if (st.error().kind() == ErrorKind::AlreadyExists) continue;
    return st.error().context("could not keep damaged file " + target);
  }
}

}  // namespace

std::string damaged_path(std::string_view target, unsigned n) {
  const std::size_t dot = extension_dot(target);
  std::string out(target.substr(0, dot));
  out += ".damaged";
  if (n != 0) {
    out += '-';
    out += std::to_string(n);
  }
  if (dot != std::string_view::npos) out += target.substr(dot);
  return out;
}

Result<json::Value> parse_record_text(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  }
  return json::parse(text);
}

Status save_record_file(const std::string& target, std::string_view contents,
                        FunctionRef<bool(std::string_view)> intact) {
  Result<std::string> old = read_file(target);
  if (old.ok()) {
    if (!intact(*old)) WF_TRY(keep_damaged(target, &*old));
  } else if (old.error().kind() != ErrorKind::NotFound) {
    WF_TRY(keep_damaged(target, nullptr));
  }
  return write_file_atomically(target, contents, 0600);
}

}  // namespace wf
