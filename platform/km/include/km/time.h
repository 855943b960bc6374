// Conversions of Windows system time (100 ns units since 1601-01-01 00:00 UTC, Gregorian calendar throughout) to
// and from calendar fields, and between system (UTC) and local time by the machine's time-zone bias.
#pragma once

#include "ntdef.h"

typedef SHORT CSHORT;

typedef struct _TIME_FIELDS
{
    CSHORT Year;   // 1601 ..
    CSHORT Month;  // 1 .. 12
    CSHORT Day;    // 1 .. 31
    CSHORT Hour;   // 0 .. 23
    CSHORT Minute; // 0 .. 59
    CSHORT Second; // 0 .. 59
    CSHORT Milliseconds;
    CSHORT Weekday; // 0 = Sunday .. 6 = Saturday
} TIME_FIELDS, *PTIME_FIELDS;

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
// FALSE (and Time untouched) when a field is out of range or the day does not exist in that month; Weekday is
// ignored.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime);
