// How a caller value becomes one word of a command line.
#pragma once

#include <string>
#include <string_view>

#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

// A caller value as one word of a command line. Values made only of [A-Za-z0-9@%+=:,./_-] are
// returned as they are, so ordinary command lines read as iscsiadm's documentation prints them;
// any other value, the empty one included, is single-quoted POSIX style (' becomes '\''). The
// result is one argument both for our runner's splitter and for a shell-based host runner. The
// toolkit's quoting, which the host services' shown command lines use too, so both read alike.
//
//   QuoteArg("192.0.2.10:3260") == "192.0.2.10:3260"
//   QuoteArg("it's")            == "'it'\\''s'"
//   QuoteArg("")                == "''"
inline std::string QuoteArg(std::string_view value) {
    return kxtk::quoteWord(value);
}

}  // namespace detail
}  // namespace kxiscsi
