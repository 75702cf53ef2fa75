/* SPDX-License-Identifier: Apache-2.0 */
// timestamp.h: dates as certificates and timestamps carry them, read into
// Unix seconds and written back for messages.
#pragma once

#include <array>
#include <cstdint>

#include "quarnel.h"

namespace quarnel {

// UTCTime "YYMMDDHHMMSSZ" (YY 50-99: 19YY, 00-49: 20YY) or GeneralizedTime
// "YYYYMMDDHHMMSSZ", strictly: digits only, Z only, every field in range.
// |bFraction| also takes a GeneralizedTime with fractional seconds
// ("YYYYMMDDHHMMSS.fffZ", as timestamp tokens may carry), which are dropped.
bool ParseTime(const ASN *pTime, int64_t *pSeconds, bool bFraction = false);

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds (years 0000-9999; others clamp).
std::array<char, 64> TimeText(int64_t seconds);

}  // namespace quarnel
