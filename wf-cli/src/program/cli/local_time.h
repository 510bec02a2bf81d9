// Times as the screen and the commands show them, in the computer's local
// time zone: the "%H:%M " time of a message, the day separator's label
// ("Today", "Yesterday" or a date such as "Mon 3 Feb 2025") and the
// "%H:%M:%S" time of an event to come. Day and month names are English
// whatever the locale. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

namespace wf {

// Two-digit hour and minute and a space ("09:05 "); a time the system
// cannot convert counts as now.
std::string clock_text(std::int64_t ts_millis);

// Two-digit hour, minute and second ("14:05:32"); a time the system cannot
// convert counts as now.
std::string time_of_day_text(std::int64_t ts_millis);

// "Today" when `ts_millis` falls on the local date of `now_ms`,
// "Yesterday" on the day before, else "%a %-d %b %Y". A time the system
// cannot convert counts as `now_ms`.
std::string day_label(std::int64_t ts_millis, std::int64_t now_ms);

}  // namespace wf
