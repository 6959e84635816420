#pragma once

#include <QtGlobal>

// Percentage shown by the progress bar for `sent` of `total` bytes: the quotient and the product
// with 100 are formed in x87 extended precision (64-bit significand, round to nearest even), the
// product is stored as single precision and then truncated. That single-precision step turns a
// product just below a whole number (37.9999981 for 398,460 of 1,048,579) into that number.
// Counts are 64-bit so that files of 2 GiB and more show a correct, rising percentage.
// A total of 0 shows 100: there is nothing left to send. The result is clamped to 0..100.
int progressPercent(qint64 sent, qint64 total);

// The same rounding steps done in integer arithmetic; progressPercent() uses it where long double
// has no 64-bit significand.
int progressPercentEmulated(qint64 sent, qint64 total);

// The same using the compiler's long double; only meaningful where that is the x87 format.
int progressPercentNative(qint64 sent, qint64 total);
bool hasNativeExtendedPrecision();
