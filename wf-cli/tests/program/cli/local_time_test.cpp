/*
 * Checks how millisecond timestamps turn into clock text and day labels, with a LocalZone held in
 * scope while each result is computed.
 */
#include "cli/local_time.h"

#include <gtest/gtest.h>

#include "local_zone.h"

namespace wf {
namespace {

using namespace wf::testing;

TEST(LocalTime, ClockTextIsHourAndMinuteInTheLocalZone) {
  {
    LocalZone zone;
    EXPECT_EQ(clock_text(kNow - 2 * 60 * kMinute - 55 * kMinute), "09:05 ");
    EXPECT_EQ(clock_text(0), "00:00 ");
  }
  // POSIX zone strings count offsets westward, so -5:30 lies east of UTC and noon UTC reads 17:30.
  LocalZone zone("IST-5:30");
  EXPECT_EQ(clock_text(kNow), "17:30 ");
  // 65,432 ms is 1 min 5.432 s, shown without the fraction.
  EXPECT_EQ(time_of_day_text(kNow + 65'432), "17:31:05");
  // 20:00 UTC the day before is already today half a day east.
  EXPECT_EQ(day_label(kNow - 16 * 60 * kMinute, kNow), "Today");
}

TEST(LocalTime, DayLabelsAreTodayYesterdayOrTheDate) {
  LocalZone zone;
  struct Case {
    std::int64_t ts;
    const char* label;
  };
  // kNow is noon here, so twelve hours back is midnight, the first instant of today. Tomorrow gets
  // a plain date.
  const Case cases[] = {
      {kNow, "Today"},
      {kNow - 12 * 60 * kMinute, "Today"},          // 00:00
      {kNow - 12 * 60 * kMinute - 1, "Yesterday"},  // 23:59:59.999 the day before
      {kNow - kDay - 12 * 60 * kMinute, "Yesterday"},
      {kNow - 2 * kDay, "Mon 3 Feb 2025"},
      {kNow - 35 * kDay, "Wed 1 Jan 2025"},
      {kNow + kDay, "Thu 6 Feb 2025"},
  };
  for (const Case& c : cases) EXPECT_EQ(day_label(c.ts, kNow), c.label) << c.ts;
}

}  // namespace
}  // namespace wf
