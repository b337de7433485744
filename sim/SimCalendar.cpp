/*
 * Converts between civil dates and day numbers counted from 1970-01-01, derives weekday-based
 * dates from those numbers (the n-th or last weekday of a month, the Monday of a week, the
 * previous weekday), and turns a (day, ms of day) pair into the packed wire time and back through
 * Helpers' conversions. All date arithmetic runs on plain day numbers, and CivilDate appears only
 * where a year, month and day are read or written. Every function is pure except TodayUtc, which
 * reads the system clock.
 */
#include "SimCalendar.h"

#include <ctime>

#include "Helpers.h"

namespace sim {

// Civil-day algorithms after H. Hinnant's public-domain date formulas.
std::int64_t DaysFromCivil(const CivilDate& date) {
    // Counting years from March puts the leap day at the end of each year, so one month formula
    // serves the whole year. Traced for 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe
    // 135080, and 4 × 146097 + 135080 − 719468 = 0.
    const std::int64_t y = static_cast<std::int64_t>(date.year) - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t dayNumber) {
    const std::int64_t z = dayNumber + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return CivilDate{year, month, day};
}

bool IsValidDate(int year, unsigned month, unsigned day) {
    if (month < 1 || month > 12 || day < 1) return false;
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year but 2100 is not, so February 29 of 2100 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

unsigned Weekday(std::int64_t dayNumber) {
    // 1970-01-01 was a Thursday.
    const std::int64_t w = (dayNumber + 4) % 7;
    // C++ remainders keep the sign of the dividend, hence the shift: day −5 gives −1, which
    // becomes 6, Saturday 1969-12-27.
    return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

bool IsWeekday(std::int64_t dayNumber) {
    const unsigned w = Weekday(dayNumber);
    return w >= 1 && w <= 5;
}

std::int64_t NthWeekdayOfMonth(int year, unsigned month, unsigned weekday, unsigned n) {
    const std::int64_t first = DaysFromCivil(CivilDate{year, month, 1});
    // Example: for a month starting on a Wednesday (3), the third Friday has shift (5 + 7 − 3) % 7
    // = 2, so it falls on the 1st + 2 + 14, the 17th.
    const unsigned shift = (weekday + 7 - Weekday(first)) % 7;
    return first + shift + 7 * static_cast<std::int64_t>(n - 1);
}

std::int64_t LastWeekdayOfMonth(int year, unsigned month, unsigned weekday) {
    const CivilDate next = month == 12 ? CivilDate{year + 1, 1, 1} : CivilDate{year, month + 1, 1};
    const std::int64_t last = DaysFromCivil(next) - 1;
    // The day before the next month's first day is this month's last day; the code steps back from
    // it to the wanted weekday, 0 to 6 days.
    const unsigned back = (Weekday(last) + 7 - weekday) % 7;
    return last - back;
}

std::int64_t MondayOf(std::int64_t dayNumber) {
    // Sunday closes its week: w 0 steps back 6 days to the Monday before, while a Monday steps
    // back 0.
    return dayNumber - (Weekday(dayNumber) + 6) % 7;
}

std::int64_t WeekdayBefore(std::int64_t dayNumber) {
    // A Monday, for example, skips Sunday and Saturday and lands on the Friday before.
    std::int64_t d = dayNumber - 1;
    while (!IsWeekday(d)) --d;
    return d;
}

std::int64_t TodayUtc() {
    const std::time_t now = std::time(nullptr);
    return static_cast<std::int64_t>(now) / 86400;
}

std::uint64_t PackTime(std::int64_t dayNumber, std::uint32_t msOfDay) {
    const CivilDate date = CivilFromDays(dayNumber);
    _QXTIME t = {};
    t.year = static_cast<unsigned short>(date.year);
    t.month = static_cast<unsigned short>(date.month);
    t.day = static_cast<unsigned short>(date.day);
    // msOfDay is taken to be below kMsPerDay; each field is cut from it by division and remainder.
    t.hour = static_cast<unsigned short>(msOfDay / 3600000u);
    t.minute = static_cast<unsigned short>(msOfDay / 60000u % 60u);
    t.second = static_cast<unsigned short>(msOfDay / 1000u % 60u);
    t.milliseconds = static_cast<unsigned short>(msOfDay % 1000u);
    return Helpers::QXTimeToInt64(t);
}

bool UnpackTime(std::uint64_t packed, TimePoint& out) {
    const _QXTIME t = Helpers::Int64ToQXTime(packed);
    // out is written only once every field has passed, so on false it keeps its previous value; a
    // zero year is refused even though the date check alone would accept it.
    if (t.year == 0 || !IsValidDate(t.year, t.month, t.day)) return false;
    if (t.hour >= 24 || t.minute >= 60 || t.second >= 60 || t.milliseconds >= 1000) return false;
    out.dayNumber = DaysFromCivil(CivilDate{t.year, t.month, t.day});
    out.msOfDay = ((t.hour * 60u + t.minute) * 60u + t.second) * 1000u + t.milliseconds;
    return true;
}

}  // namespace sim
