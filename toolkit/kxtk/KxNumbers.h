// Numbers read from text: one decimal reader with the rules the callers need (the whole text or
// its leading digits, a sign or none, a range, a bound on the digits), and the octal escapes of
// the kernel's mount and swap tables.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kxtk {

enum class Extent {
    Whole,    // the entire text is the number ("007", and with a sign allowed "-12", "+7")
    Leading,  // the digits the text starts with; whatever follows them is not read ("9.3" -> 9)
};

struct DecimalRule {
    Extent extent = Extent::Whole;
    bool sign = false;          // an optional '+' or '-' before the digits
    std::size_t maxDigits = 0;  // more digits than this (leading zeros count) is out of range; 0: any
};

enum class NumberFault {
    None,
    Empty,       // no text at all
    NoDigits,    // no digit where the number starts (after the sign, if any)
    NotWhole,    // Extent::Whole: something follows the digits (judged before the range)
    OutOfRange,  // below `min`, above `max`, or more than maxDigits digits
};

// Reads a decimal number into `value` by `rule`, within [min, max]. Returns NumberFault::None and
// sets `value`, or says why not and leaves `value` alone. However many digits the text has, the
// sum is never wrapped around: a number past the range is OutOfRange.
//
//   readDecimal("3260", port, {}, 1, 65535)                  -> None, 3260
//   readDecimal("-7", n, {Extent::Whole, true})               -> None, -7
//   readDecimal("9.3", n, {Extent::Leading})                  -> None, 9
//   readDecimal("0000000001", n, {Extent::Whole, false, 9})   -> OutOfRange
template <typename Int>
NumberFault readDecimal(std::string_view text, Int& value, DecimalRule rule = {},
                        Int min = std::numeric_limits<Int>::min(), Int max = std::numeric_limits<Int>::max()) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>, "an integer type");
    using Magnitude = unsigned long long;
    if (text.empty()) return NumberFault::Empty;
    std::size_t i = 0;
    bool negative = false;
    if (rule.sign && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // The largest magnitude that can still be in range with this sign.
    Magnitude limit = 0;
    if constexpr (std::is_signed_v<Int>) {
        if (negative) {
            if (min < 0) limit = static_cast<Magnitude>(-(min + 1)) + 1;
        } else if (max > 0) {
            limit = static_cast<Magnitude>(max);
        }
    } else if (!negative) {
        limit = max;
    }
    const std::size_t first = i;
    Magnitude magnitude = 0;
    bool tooBig = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (tooBig) continue;  // out of range whatever follows; the rest is only checked
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (std::numeric_limits<Magnitude>::max() - digit) / 10) {
            tooBig = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
        tooBig = magnitude > limit;
    }
    const std::size_t digits = i - first;
    if (digits == 0) return NumberFault::NoDigits;
    if (rule.extent == Extent::Whole && i != text.size()) return NumberFault::NotWhole;
    if (tooBig || (rule.maxDigits != 0 && digits > rule.maxDigits)) return NumberFault::OutOfRange;
    Int read = 0;
    if (negative && magnitude != 0) {
        if constexpr (std::is_signed_v<Int>) read = static_cast<Int>(-static_cast<Int>(magnitude - 1) - 1);
    } else {
        read = static_cast<Int>(magnitude);
    }
    if (read < min || read > max) return NumberFault::OutOfRange;
    value = read;
    return NumberFault::None;
}

// readDecimal's number, or nothing when the text is none by `rule`.
template <typename Int>
std::optional<Int> decimal(std::string_view text, DecimalRule rule = {}, Int min = std::numeric_limits<Int>::min(),
                           Int max = std::numeric_limits<Int>::max()) {
    Int value{};
    if (readDecimal(text, value, rule, min, max) != NumberFault::None) return std::nullopt;
    return value;
}

// A field of /proc/self/mounts, mountinfo or /proc/swaps as it names a path: the kernel writes a
// blank, a tab, a newline and a backslash as \ooo (\040, \011, \012, \134). Exactly three octal
// digits whose value is a byte (the first one 0-3) make one; any other backslash is kept as it is.
//
//   unescapeOctal("/mnt/my\\040disk") == "/mnt/my disk"
//   unescapeOctal("a\\400b")          == "a\\400b"
inline std::string unescapeOctal(std::string_view text) {
    const auto octal = [](char c, char last) { return c >= '0' && c <= last; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1], '3') && octal(text[i + 2], '7') &&
            octal(text[i + 3], '7')) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace kxtk
