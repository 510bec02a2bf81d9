/*
 * Builds the dated name of a received item and leaves the cut of an overlong one to
 * fit_name_bytes().
 */
#include "filenames/received_name.h"

#include <ctime>

#include "filenames/sanitize.h"

namespace wf {

std::string today_string() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char buf[32];
  if (::localtime_r(&now, &local) == nullptr) return "1970-01-01";
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string received_name(std::string_view label, std::string_view date, std::string_view name) {
  std::string out(label);
  out += "__";
  out += date;
  out += "__";
  // The prefix "laptop__2024-05-01__" takes 20 bytes and leaves 235; one of 255 or more gives 1
  // instead of wrapping.
  const std::size_t room = out.size() < kMaxNameBytes ? kMaxNameBytes - out.size() : 1;
  out += fit_name_bytes(name, room);
  return out;
}

}  // namespace wf
