// The one decimal reader, in each of the rules its callers read numbers by, and the octal escapes
// of the kernel's mount tables.
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kxtk/KxNumbers.h"

namespace {

using kxtk::DecimalRule;
using kxtk::Extent;
using kxtk::NumberFault;

constexpr DecimalRule kWhole{};
constexpr DecimalRule kSigned{Extent::Whole, true};
constexpr DecimalRule kLeading{Extent::Leading};

TEST(KxNumbers, ReadDecimalInt) {
    struct Row {
        const char* name;
        std::string text;
        DecimalRule rule;
        int min, max;
        NumberFault fault;
        int value;  // the value read, or the one left in place (7)
    };
    const Row rows[] = {
        {"plain", "120", kWhole, INT_MIN, INT_MAX, NumberFault::None, 120},
        {"leading zeros", "007", kWhole, INT_MIN, INT_MAX, NumberFault::None, 7},
        {"a sign where none is allowed", "-7", kWhole, INT_MIN, INT_MAX, NumberFault::NoDigits, 7},
        {"minus", "-007", kSigned, INT_MIN, INT_MAX, NumberFault::None, -7},
        {"plus", "+3", kSigned, INT_MIN, INT_MAX, NumberFault::None, 3},
        {"minus zero", "-0", kSigned, INT_MIN, INT_MAX, NumberFault::None, 0},
        {"INT_MIN", "-2147483648", kSigned, INT_MIN, INT_MAX, NumberFault::None, INT_MIN},
        {"INT_MAX", "2147483647", kSigned, INT_MIN, INT_MAX, NumberFault::None, INT_MAX},
        {"one past INT_MAX", "2147483648", kSigned, INT_MIN, INT_MAX, NumberFault::OutOfRange, 7},
        {"one below INT_MIN", "-2147483649", kSigned, INT_MIN, INT_MAX, NumberFault::OutOfRange, 7},
        {"digits that would wrap a 64-bit sum", std::string(40, '9'), kWhole, INT_MIN, INT_MAX, NumberFault::OutOfRange,
         7},
        {"empty", "", kSigned, INT_MIN, INT_MAX, NumberFault::Empty, 7},
        {"a sign alone", "-", kSigned, INT_MIN, INT_MAX, NumberFault::NoDigits, 7},
        {"text after the digits", "3x", kWhole, INT_MIN, INT_MAX, NumberFault::NotWhole, 7},
        {"a blank before", " 3", kWhole, INT_MIN, INT_MAX, NumberFault::NoDigits, 7},
        {"a blank after", "3 ", kWhole, INT_MIN, INT_MAX, NumberFault::NotWhole, 7},
        {"too long and not a number: the text is judged first", std::string(40, '9') + "x", kWhole, INT_MIN, INT_MAX,
         NumberFault::NotWhole, 7},
        {"leading: a version's major", "9.3", kLeading, INT_MIN, INT_MAX, NumberFault::None, 9},
        {"leading: the rest of a line", "5.11 (Tikanga)", kLeading, INT_MIN, INT_MAX, NumberFault::None, 5},
        {"leading: no sign is taken", "+9", kLeading, INT_MIN, INT_MAX, NumberFault::NoDigits, 7},
        {"leading: no digit", "(Final)", kLeading, INT_MIN, INT_MAX, NumberFault::NoDigits, 7},
        {"leading: a hostile length", std::string(400, '9') + ".1", kLeading, INT_MIN, INT_MAX, NumberFault::OutOfRange,
         7},
        {"port: the lowest", "1", kWhole, 1, 65535, NumberFault::None, 1},
        {"port: the highest", "65535", kWhole, 1, 65535, NumberFault::None, 65535},
        {"port: zero is none", "0", kWhole, 1, 65535, NumberFault::OutOfRange, 7},
        {"port: one past", "65536", kWhole, 1, 65535, NumberFault::OutOfRange, 7},
        {"a range below zero: inside", "-6", kSigned, -10, -5, NumberFault::None, -6},
        {"a range below zero: above it", "-4", kSigned, -10, -5, NumberFault::OutOfRange, 7},
        {"a range below zero: a positive number", "3", kSigned, -10, -5, NumberFault::OutOfRange, 7},
        {"a range above zero: a negative number", "-3", kSigned, 1, 9, NumberFault::OutOfRange, 7},
        {"nine digits at most: nine",
         "999999999",
         {Extent::Whole, false, 9},
         INT_MIN,
         INT_MAX,
         NumberFault::None,
         999999999},
        {"nine digits at most: a leading zero too many",
         "0000000001",
         {Extent::Whole, false, 9},
         INT_MIN,
         INT_MAX,
         NumberFault::OutOfRange,
         7},
        {"nine digits at most: text is judged first",
         "0000000001x",
         {Extent::Whole, false, 9},
         INT_MIN,
         INT_MAX,
         NumberFault::NotWhole,
         7},
        {"five digits at most, leading",
         "123456 left",
         {Extent::Leading, false, 5},
         INT_MIN,
         INT_MAX,
         NumberFault::OutOfRange,
         7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int value = 7;
        EXPECT_EQ(kxtk::readDecimal(row.text, value, row.rule, row.min, row.max), row.fault);
        EXPECT_EQ(value, row.value);
    }
}

TEST(KxNumbers, ReadDecimalWideAndUnsigned) {
    // The ends of the 64-bit types, where a guard against wrapping is easiest to get wrong.
    long long ll = 7;
    EXPECT_EQ(kxtk::readDecimal("-9223372036854775808", ll, kSigned), NumberFault::None);
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_EQ(kxtk::readDecimal("9223372036854775807", ll, kSigned), NumberFault::None);
    EXPECT_EQ(ll, LLONG_MAX);
    EXPECT_EQ(kxtk::readDecimal("9223372036854775808", ll, kSigned), NumberFault::OutOfRange);
    EXPECT_EQ(kxtk::readDecimal("-9223372036854775809", ll, kSigned), NumberFault::OutOfRange);

    unsigned long long ull = 7;
    EXPECT_EQ(kxtk::readDecimal("18446744073709551615", ull), NumberFault::None);
    EXPECT_EQ(ull, ULLONG_MAX);
    ull = 7;
    EXPECT_EQ(kxtk::readDecimal("18446744073709551616", ull), NumberFault::OutOfRange);
    EXPECT_EQ(kxtk::readDecimal("184467440737095516150", ull), NumberFault::OutOfRange);
    // Regression: a negative number must not wrap around into a huge unsigned one.
    EXPECT_EQ(kxtk::readDecimal("-1", ull, kSigned), NumberFault::OutOfRange);
    EXPECT_EQ(kxtk::readDecimal("-0", ull, kSigned), NumberFault::None);
    EXPECT_EQ(ull, 0u);

    // A device's size in 512-byte sectors, below the bound that keeps its size in bytes in range.
    constexpr unsigned long long kMostSectors = (1ULL << 54) - 1;
    EXPECT_EQ(kxtk::decimal<unsigned long long>("18014398509481983", kWhole, 0, kMostSectors), kMostSectors);
    EXPECT_EQ(kxtk::decimal<unsigned long long>("18014398509481984", kWhole, 0, kMostSectors), std::nullopt);

    std::uint8_t byte = 7;
    EXPECT_EQ(kxtk::readDecimal("255", byte), NumberFault::None);
    EXPECT_EQ(byte, 255);
    EXPECT_EQ(kxtk::readDecimal("256", byte), NumberFault::OutOfRange);
}

TEST(KxNumbers, DecimalOptional) {
    EXPECT_EQ(kxtk::decimal<int>("42"), 42);
    EXPECT_EQ(kxtk::decimal<int>("42s"), std::nullopt);
    EXPECT_EQ(kxtk::decimal<int>(""), std::nullopt);
}

TEST(KxNumbers, UnescapeOctal) {
    struct Row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Row rows[] = {
        {"no escape", "/mnt/data", "/mnt/data"},
        {"a blank", "/mnt/my\\040disk", "/mnt/my disk"},
        {"tab, newline and backslash", "a\\011b\\012c\\134d", "a\tb\nc\\d"},
        {"an escape at the very end", "/mnt/x\\040", "/mnt/x "},
        {"the highest byte", "\\377", "\xff"},
        {"no byte: the first digit above 3", "a\\400b", "a\\400b"},
        {"not octal: an 8", "a\\08b", "a\\08b"},
        {"too short at the end", "a\\04", "a\\04"},
        {"a backslash alone at the end", "a\\", "a\\"},
        {"an escaped backslash before digits is not read twice", "\\134040", "\\040"},
        {"a NUL byte", std::string("\\000", 4), std::string(1, '\0')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kxtk::unescapeOctal(row.text), row.expected);
    }
}

}  // namespace
