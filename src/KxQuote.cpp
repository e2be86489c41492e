#include "KxQuote.h"

namespace kxiscsi {
namespace detail {

namespace {

bool IsPlainWordChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '_':
    case '-':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string QuoteArg(std::string_view value) {
    bool plain = !value.empty();
    for (char c : value) {
        if (!IsPlainWordChar(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return std::string(value);
    }
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace detail
}  // namespace kxiscsi
