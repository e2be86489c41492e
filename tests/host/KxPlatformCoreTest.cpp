// The platform core's number parser and small-file reader, which every service that reads a
// number or a file relies on.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "KxPlatformCore.h"
#include "TempDir.h"

namespace {

using kxplatform::NumberForm;

TEST(KxPlatformCore, ParseIntTable) {
    struct Row {
        const char* name;
        std::string text;
        NumberForm form;
        const char* why;  // null: parsed
        int value;        // the value parsed, or the one left in place (7)
    };
    const NumberForm W = NumberForm::Whole;
    const NumberForm L = NumberForm::Leading;
    const Row rows[] = {
        {"whole: plain", "120", W, nullptr, 120},
        {"whole: signs and leading zeros", "-007", W, nullptr, -7},
        {"whole: plus", "+3", W, nullptr, 3},
        {"whole: the int range's ends", "-2147483648", W, nullptr, INT_MIN},
        {"whole: INT_MAX", "2147483647", W, nullptr, INT_MAX},
        {"whole: one past INT_MAX", "2147483648", W, "is out of the int range", 7},
        {"whole: one below INT_MIN", "-2147483649", W, "is out of the int range", 7},
        {"whole: digits that would wrap a 64-bit sum", std::string(40, '9'), W, "is out of the int range", 7},
        {"whole: empty", "", W, "is empty", 7},
        {"whole: a sign alone", "-", W, "is not a whole decimal number", 7},
        {"whole: text after the digits", "3x", W, "is not a whole decimal number", 7},
        {"whole: a blank before", " 3", W, "is not a whole decimal number", 7},
        {"whole: a version is no whole number", "9.3", W, "is not a whole decimal number", 7},
        {"whole: too long and not a number: the text is judged first", std::string(40, '9') + "x", W,
         "is not a whole decimal number", 7},
        {"leading: a version's major", "9.3", L, nullptr, 9},
        {"leading: three parts", "7.9.2009", L, nullptr, 7},
        {"leading: the rest of a line", "5.11 (Tikanga)", L, nullptr, 5},
        {"leading: a zero major", "0.5", L, nullptr, 0},
        {"leading: no sign is taken", "+9", L, "does not start with a digit", 7},
        {"leading: no digit", "(Final)", L, "does not start with a digit", 7},
        {"leading: empty", "", L, "is empty", 7},
        {"leading: a hostile length", std::string(400, '9') + ".1", L, "is out of the int range", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int value = 7;
        const char* why = kxplatform::parseInt(row.text, row.form, value);
        if (row.why == nullptr) {
            EXPECT_EQ(why, nullptr) << why;
        } else {
            EXPECT_STREQ(why, row.why);
        }
        EXPECT_EQ(value, row.value);
    }
}

TEST(KxPlatformCore, ReadFile) {
    TempDir dir;
    const std::string path = dir.write("small", "0123456789");
    std::string text = "left over";
    int error = 0;

    EXPECT_EQ(kxplatform::readFile(path, std::string::npos, text, error), kxplatform::FileRead::Ok);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(kxplatform::readFile(path, 4, text, error), kxplatform::FileRead::Ok);
    EXPECT_EQ(text, "0123") << "the limit cuts the text";

    const std::string big = dir.write("big", std::string(100000, 'b') + "end");
    EXPECT_EQ(kxplatform::readFile(big, std::string::npos, text, error), kxplatform::FileRead::Ok);
    EXPECT_EQ(text.size(), 100003u) << "a file longer than one read arrives whole";

    text = "left over";
    EXPECT_EQ(kxplatform::readFile(dir.file("absent"), std::string::npos, text, error), kxplatform::FileRead::Missing);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(text, "");

    text = "left over";
    EXPECT_EQ(kxplatform::readFile(path + "/below", std::string::npos, text, error), kxplatform::FileRead::Failed);
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(text, "");

    // Regression: /dev/zero was read until memory ran out, and a FIFO blocked the reader for good.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& odd : {dir.path().string(), fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(odd);
        text = "left over";
        EXPECT_EQ(kxplatform::readFile(odd, std::string::npos, text, error), kxplatform::FileRead::NotRegular);
        EXPECT_EQ(text, "");
    }
}

}  // namespace
