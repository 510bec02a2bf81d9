/*
 * Turns millisecond timestamps into short local-time texts. The public functions convert through
 * local_or, which puts a fallback time in place of one that cannot be converted, so they have no
 * error to report. Day labels compare calendar dates as day numbers instead of subtracting
 * timestamps, and so don't depend on how many hours a day has.
 */
#include "cli/local_time.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include "store/ids_and_text.h"

namespace wf {

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool to_local(std::int64_t millis, std::tm& out) {
  std::int64_t seconds = millis / 1000;
  // Division truncates towards zero, so -1 ms would land in second 0; the step back puts it in
  // second -1.
  if (millis % 1000 < 0) --seconds;  // round towards the past
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    return false;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

std::tm local_or(std::int64_t millis, std::int64_t fallback) {
  std::tm tm{};
  if (!to_local(millis, tm)) to_local(fallback, tm);
  return tm;
}

// The number of days from 1970-01-01 to the given civil date (proleptic
// Gregorian), so that "the day before" is plain arithmetic.
long days_from_civil(long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years too.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 3 Feb 2025 becomes year 2024 with era 5, yoe 24, doy 339 and doe 9105, which gives day 20122.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

long day_number(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0.
  return days_from_civil(tm.tm_year + 1900L, static_cast<unsigned>(tm.tm_mon + 1),
                         static_cast<unsigned>(tm.tm_mday));
}

std::string hours_and_minutes(const std::tm& tm) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

std::string clock_text(std::int64_t ts_millis) {
  return hours_and_minutes(local_or(ts_millis, now_millis())) + " ";
}

std::string time_of_day_text(std::int64_t ts_millis) {
  // Converted once, so that the hour, minute and second belong to the same instant.
  const std::tm tm = local_or(ts_millis, now_millis());
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%02d", tm.tm_sec);
  return hours_and_minutes(tm) + buf;
}

std::string day_label(std::int64_t ts_millis, std::int64_t now_ms) {
  const std::tm now = local_or(now_ms, 0);
  const std::tm day = local_or(ts_millis, now_ms);
  // A message from 23:59 seen at 00:01 gives 1, "Yesterday", though two minutes old. A later date
  // gives a negative number and is written out as a date.
  const long diff = day_number(now) - day_number(day);
  if (diff == 0) return "Today";
  if (diff == 1) return "Yesterday";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %d %s %d", kDays[static_cast<std::size_t>(day.tm_wday % 7)],
                day.tm_mday, kMonths[static_cast<std::size_t>(day.tm_mon % 12)],
                day.tm_year + 1900);
  return buf;
}

}  // namespace wf
