// The checks and the masking of a command line that carries a secret (a CHAP user name and
// password on iscsiadm's command line), shared by the CHAP logon and the volume functions' node
// steps so that both refuse the same values with the same words.
//
// Every value is checked before the first run, so that no update is left half done for a reason
// known in advance: a value too long for one argument (the kernel refuses the run with E2BIG), a
// user name or password that iscsiadm would cut, a line break that would write extra lines into a
// node or discovery record. No value is ever shown: the password must not be, and a line break
// would forge a record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "KxLineSink.h"

namespace kxiscsi {
namespace detail {

// What stands before a credential in its argument of a node update.
constexpr std::string_view kValueOption = "--value=";

// The longest argument the kernel hands to a program: MAX_ARG_STRLEN, 32 pages with the
// terminating zero, taken at the smallest page size there is.
constexpr std::size_t kMaxArgument = 32 * 4096 - 1;
// iscsiadm keeps a CHAP user name or password in 256 bytes, its terminating zero included, and
// cuts a longer one without a word.
constexpr std::size_t kMaxChapValue = 255;

// One caller value as a command line holds it: `prefix` is what stands before it in its argument
// ("--value=" for the node record's credentials), `chap` whether iscsiadm's limit of a CHAP value
// and the ban on line breaks apply.
struct ArgValue {
    const char* what;  // "CHAP user name", as the refusal names it
    const char* text;
    std::string_view prefix;
    bool chap;
    const char* record = "node";  // the record a line break would write into: "node", "discovery"
};

// Why `value` cannot go on a command line ("The CHAP user name is 256 bytes long; iscsiadm keeps
// 255 bytes at most and would cut it."); empty when it can. Names the value, never shows it.
std::string ValueProblem(const ArgValue& value);

// True when every value fits. Otherwise logs the first problem at -1, followed by "No command was
// run.", and returns false with the problem in `problem` when it is given.
bool ValuesFit(LineSink& log, const std::vector<ArgValue>& values, std::string* problem = nullptr);

// `text` with every occurrence of each secret, as given and as quoted on a command line
// (KxQuote.h), replaced by "********"; longer secrets first, so that one inside another leaves no
// tail. An empty secret hides nothing, and its quoted form '' is ordinary text.
std::string Masked(const std::string& text, std::string_view secret);
std::string Masked(const std::string& text, const std::vector<std::string_view>& secrets);

// What a node record holds after the CHAP step of index `failed` failed, the steps before it
// having run: 0 the authentication method, 1 the user name, 2 the password, 3 the logon that
// follows them. Null for 0, before which nothing ran.
const char* LeftAfterFailedChapStep(std::size_t failed);

}  // namespace detail
}  // namespace kxiscsi
