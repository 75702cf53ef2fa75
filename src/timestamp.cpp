// SPDX-License-Identifier: Apache-2.0
// timestamp.cpp: the one reader of dates, for certificates and timestamps:
// UTCTime and GeneralizedTime read strictly into Unix seconds, and the text
// messages show for them.
#include "timestamp.h"

#include <cstdio>

#include "bytes.h"
#include "tags.h"

namespace quarnel {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 has become year -1 and must fall in
    // era -1, as its year 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here; 153 is the length of each five-month run from March (31+30+31+30+31),
    // so the division yields the days before the month.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 lies between 0000-03-01 and 1970-01-01, which
    // therefore gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, over the same March-based years and 400-year eras.
void CivilFromDays(int64_t z, int64_t *pY, unsigned *pM, unsigned *pD)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On an era's last day, 146096, the final term
    // keeps the result at 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *pD = doy - (153 * mp + 2) / 5 + 1;
    *pM = mp < 10 ? mp + 3 : mp - 9;
    *pY = static_cast<int64_t>(yoe) + era * 400 + (*pM <= 2);
}

// Consumes exactly n decimal digits from the reader; *pValue is written only when all of them were
// digits.
bool Digits(ByteReader &in, size_t n, unsigned *pValue)
{
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = 0;
        if (!in.ReadU8(&c) || c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *pValue = v;
    return true;
}

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool ParseTime(const ASN *pTime, int64_t *pSeconds, bool bFraction)
{
    if (pTime == nullptr || (pTime->m_nTag != kTagUtcTime && pTime->m_nTag != kTagGeneralizedTime))
        return false;
    ByteReader in(pTime->m_aValue, pTime->m_aValueSize);
    const bool bUtc = pTime->m_nTag == kTagUtcTime;
    // A fraction needs at least 17 bytes: 14 digits, the point, one digit and Z.
    if (bUtc ? in.Remaining() != 13 : (in.Remaining() != 15 && !(bFraction && in.Remaining() > 16)))
        return false;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(in, bUtc ? 2 : 4, &year) || !Digits(in, 2, &month) || !Digits(in, 2, &day) ||
        !Digits(in, 2, &hour) || !Digits(in, 2, &minute) || !Digits(in, 2, &second))
        return false;
    if (bUtc)
        year += year >= 50 ? 1900 : 2000;
    uint8_t c = 0;
    if (!in.ReadU8(&c))
        return false;
    if (c == '.' && !bUtc) {
        // One digit at least, no trailing zero, then Z.
        uint8_t last = 0;
        size_t nDigits = 0;
        // The loop also consumes the byte that ends the digits, leaving it in c for the Z test
        // below.
        while (in.ReadU8(&c) && c >= '0' && c <= '9') {
            last = c;
            ++nDigits;
        }
        // ".5Z" passes, ".50Z" does not.
        if (nDigits == 0 || last == '0')
            return false;
    }
    if (c != 'Z' || in.Remaining() != 0)
        return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be in range before it indexes kDays; a leap second, 60, is refused.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return false;
    if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1u : 0u))
        return false;
    *pSeconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::array<char, 64> TimeText(int64_t seconds)
{
    constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
    seconds = seconds < kMin ? kMin : seconds > kMax ? kMax : seconds;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1,
    // second 86399, or 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0, d = 0;
    CivilFromDays(days, &y, &m, &d);
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(y), m, d,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

}  // namespace quarnel
