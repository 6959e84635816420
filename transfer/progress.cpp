#include "progress.h"

#include <cstdint>
#include <limits>

namespace {

// A positive binary floating-point value: significand * 2^exponent.
struct Binary
{
    std::uint64_t significand;
    int exponent;
};

// Rounds a `bits`-wide significand whose lower bits were cut off to nearest even.
// `guard` is the highest dropped bit, `sticky` whether any lower dropped bit (or a remainder) is set.
Binary roundNearestEven(std::uint64_t kept, int exponent, bool guard, bool sticky, int bits)
{
    if (guard && (sticky || (kept & 1U))) {
        ++kept;
        const bool carried = bits == 64 ? kept == 0 : (kept >> bits) != 0;
        if (carried) { // all ones rounded up into a new leading bit
            kept = std::uint64_t(1) << (bits - 1);
            ++exponent;
        }
    }
    return { kept, exponent };
}

// sent / total with a 64-bit significand, 0 < sent < total.
Binary divide64(std::uint64_t sent, std::uint64_t total)
{
    std::uint64_t remainder = sent;
    int exponent = 0;
    // Skip the leading zero bits of the quotient.
    while (remainder < total) {
        remainder <<= 1;
        --exponent;
    }
    std::uint64_t quotient = 0;
    for (int i = 0; i < 64; ++i) {
        quotient <<= 1;
        if (remainder >= total) {
            quotient |= 1U;
            remainder -= total;
        }
        remainder <<= 1;
    }
    // `remainder` is now twice the true remainder: the next quotient bit is remainder >= total.
    const bool guard = remainder >= total;
    if (guard)
        remainder -= total;
    const bool sticky = remainder != 0;
    // quotient holds 64 bits whose leading one stands for 2^(exponent).
    return roundNearestEven(quotient, exponent - 63, guard, sticky, 64);
}

// value * 100 with a 64-bit significand.
Binary times100(Binary value)
{
    const std::uint64_t low = (value.significand & 0xffffffffU) * 100U;
    const std::uint64_t high = (value.significand >> 32) * 100U + (low >> 32);
    // The 71-bit product is high:low32; shift it right until it fits in 64 bits.
    std::uint64_t top = high >> 32; // bits 64..70
    std::uint64_t product = (high << 32) | (low & 0xffffffffU);
    int shift = 0;
    while ((top >> shift) != 0)
        ++shift;
    if (shift == 0)
        return { product, value.exponent };
    const std::uint64_t dropped = product & ((std::uint64_t(1) << shift) - 1U);
    const std::uint64_t kept = (product >> shift) | (top << (64 - shift));
    const bool guard = (dropped >> (shift - 1)) & 1U;
    const bool sticky = (dropped & ((std::uint64_t(1) << (shift - 1)) - 1U)) != 0;
    return roundNearestEven(kept, value.exponent + shift, guard, sticky, 64);
}

// Rounds a 64-bit significand to single precision's 24 bits.
Binary toSingle(Binary value)
{
    constexpr int drop = 64 - 24;
    const std::uint64_t kept = value.significand >> drop;
    const bool guard = (value.significand >> (drop - 1)) & 1U;
    const bool sticky = (value.significand & ((std::uint64_t(1) << (drop - 1)) - 1U)) != 0;
    return roundNearestEven(kept, value.exponent + drop, guard, sticky, 24);
}

int truncate(Binary value)
{
    if (value.exponent >= 0)
        return static_cast<int>(value.significand << value.exponent);
    if (value.exponent <= -64)
        return 0;
    return static_cast<int>(value.significand >> -value.exponent);
}

bool outOfRange(qint64 sent, qint64 total, int *percent)
{
    if (total <= 0 || sent >= total) {
        *percent = 100;
        return true;
    }
    if (sent <= 0) {
        *percent = 0;
        return true;
    }
    return false;
}

} // namespace

int progressPercentEmulated(qint64 sent, qint64 total)
{
    int percent = 0;
    if (outOfRange(sent, total, &percent))
        return percent;
    const Binary quotient =
            divide64(static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(total));
    return truncate(toSingle(times100(quotient)));
}

bool hasNativeExtendedPrecision()
{
    return std::numeric_limits<long double>::digits == 64;
}

int progressPercentNative(qint64 sent, qint64 total)
{
    int percent = 0;
    if (outOfRange(sent, total, &percent))
        return percent;
    const long double quotient = static_cast<long double>(sent) / static_cast<long double>(total);
    const long double product = quotient * static_cast<long double>(100.0f);
    const float stored = static_cast<float>(product);
    return static_cast<int>(stored);
}

int progressPercent(qint64 sent, qint64 total)
{
    return hasNativeExtendedPrecision() ? progressPercentNative(sent, total)
                                        : progressPercentEmulated(sent, total);
}
