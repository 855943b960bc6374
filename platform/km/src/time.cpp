/*
 * Converts between 64-bit times, counted in 100-nanosecond ticks from 1601-01-01, and calendar
 * fields, and shifts times between system and local time. Both calendar directions go through a
 * day number counted from 0000-03-01, with kDaysTo1601 as the offset between the two epochs. The
 * day split uses FloorDiv, so a tick count just below zero still yields a day and a non-negative
 * time of day.
 */
#include "km/time.h"

#include "machine/os_config.h"

namespace
{

constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerHour = 60 * kTicksPerMinute;
constexpr int64_t kTicksPerDay = 24 * kTicksPerHour;
// The latest year a SYSTEMTIME can carry on Windows.
constexpr int kLastYear = 30827;

// Rounds towards negative infinity where plain division rounds towards zero: FloorDiv(-1, 7) is
// -1, not 0. b must not be zero.
constexpr int64_t FloorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 0000-03-01 in the proleptic Gregorian calendar. Counting years from March puts the leap day at the end
// of the year, so each 400-year era has the same layout and month lengths follow one formula.
constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const unsigned yearOfEra = unsigned(year - era * 400);
    // March counts as month 0, so January is month 10 and (153 * 10 + 2) / 5 puts 306 days before
    // it.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + int64_t(dayOfEra);
}

constexpr int64_t kDaysTo1601 = DaysFromCivil(1601, 1, 1);

struct Civil
{
    int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of DaysFromCivil. Day 584694 falls in era 4 with dayOfEra 306, which gives yearOfEra 0,
// monthIndex 10 and day 1; January and February belong to the next calendar year, so the result is
// 1601-01-01.
constexpr Civil CivilFromDays(int64_t days)
{
    const int64_t era = FloorDiv(days, 146097);
    const unsigned dayOfEra = unsigned(days - era * 146097);
    // Removes the leap days before dividing by 365. The last term keeps day 146096, the leap day
    // that ends an era, in year 399 instead of 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const unsigned month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const int64_t year = int64_t(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return Civil{year, month, day};
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int64_t BiasTicks()
{
    return int64_t(machine::GetTimeZoneBias()) * kTicksPerMinute;
}

} // namespace

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    const int64_t ticks = Time->QuadPart;
    // One tick before the epoch gives days = -1 and a rest of kTicksPerDay - 1, which is
    // 1600-12-31 23:59:59.999.
    const int64_t days = FloorDiv(ticks, kTicksPerDay);
    int64_t rest = ticks - days * kTicksPerDay;

    const Civil date = CivilFromDays(days + kDaysTo1601);
    TimeFields->Year = CSHORT(date.year);
    TimeFields->Month = CSHORT(date.month);
    TimeFields->Day = CSHORT(date.day);
    TimeFields->Hour = CSHORT(rest / kTicksPerHour);
    rest %= kTicksPerHour;
    TimeFields->Minute = CSHORT(rest / kTicksPerMinute);
    rest %= kTicksPerMinute;
    TimeFields->Second = CSHORT(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    TimeFields->Milliseconds = CSHORT(rest / kTicksPerMillisecond);
    // 1601-01-01 was a Monday.
    TimeFields->Weekday = CSHORT(days + 1 - FloorDiv(days + 1, 7) * 7);
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const TIME_FIELDS& f = *TimeFields;
    // The month is checked before the day because DaysInMonth indexes with it. Weekday is ignored,
    // and Time stays unwritten on failure.
    if (f.Year < 1601 || f.Year > kLastYear || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
        f.Day > DaysInMonth(f.Year, f.Month) || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 ||
        f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 || f.Milliseconds > 999)
        return FALSE;

    const int64_t days = DaysFromCivil(f.Year, unsigned(f.Month), unsigned(f.Day)) - kDaysTo1601;
    Time->QuadPart = days * kTicksPerDay + f.Hour * kTicksPerHour + f.Minute * kTicksPerMinute +
                     f.Second * kTicksPerSecond + f.Milliseconds * kTicksPerMillisecond;
    return TRUE;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    // The bias is in minutes and is what local time lacks to reach system time: -60 puts local
    // time one hour ahead.
    LocalTime->QuadPart = SystemTime->QuadPart - BiasTicks();
}

VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime)
{
    SystemTime->QuadPart = LocalTime->QuadPart + BiasTicks();
}
