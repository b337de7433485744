// Civil dates as day numbers (days since 1970-01-01, UTC), the session hours
// of the simulated market and the packed wire time of a (day, time of day).
#ifndef QUORVEX_SIM_CALENDAR_H
#define QUORVEX_SIM_CALENDAR_H

#include <cstdint>

namespace sim {

struct CivilDate {
    int year;
    unsigned month;  // 1-12
    unsigned day;    // 1-31
};

std::int64_t DaysFromCivil(const CivilDate& date);
CivilDate CivilFromDays(std::int64_t dayNumber);
bool IsValidDate(int year, unsigned month, unsigned day);
// 0 Sunday ... 6 Saturday.
unsigned Weekday(std::int64_t dayNumber);
bool IsWeekday(std::int64_t dayNumber);
// The day number of the n-th (1-based) given weekday of a month.
std::int64_t NthWeekdayOfMonth(int year, unsigned month, unsigned weekday, unsigned n);
std::int64_t LastWeekdayOfMonth(int year, unsigned month, unsigned weekday);
// Monday of the week that holds the day.
std::int64_t MondayOf(std::int64_t dayNumber);
// The last weekday strictly before the given day.
std::int64_t WeekdayBefore(std::int64_t dayNumber);
std::int64_t TodayUtc();

const unsigned kFriday = 5, kMonday = 1, kThursday = 4;

// The market session: 09:30 to 16:00, 390 one-minute steps.
const std::uint32_t kMsPerMinute = 60u * 1000u;
const std::uint32_t kMsPerDay = 24u * 60u * kMsPerMinute;
const std::uint32_t kSessionOpenMs = (9u * 60u + 30u) * kMsPerMinute;
const std::uint32_t kSessionMinutes = 390;
const std::uint32_t kSessionCloseMs = kSessionOpenMs + kSessionMinutes * kMsPerMinute;

// A point in time as (day number, milliseconds since midnight).
struct TimePoint {
    std::int64_t dayNumber;
    std::uint32_t msOfDay;
    std::int64_t Key() const { return dayNumber * kMsPerDay + msOfDay; }
};

inline std::int64_t TimeKey(std::int64_t dayNumber, std::uint32_t msOfDay) {
    return dayNumber * kMsPerDay + msOfDay;
}

// Through the library's own conversions, so the service writes exactly what
// the client reads.
std::uint64_t PackTime(std::int64_t dayNumber, std::uint32_t msOfDay);
// False when the packed value holds no valid date and time of day.
bool UnpackTime(std::uint64_t packed, TimePoint& out);

}  // namespace sim

#endif
