#include "KxSecretArgs.h"

#include <algorithm>
#include <cstring>

#include "KxQuote.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

const char* const kLeftAfterFailedStep[] = {
    nullptr,
    "CHAP: the authentication method was set, the user name was not, nor the password; the node record now asks "
    "for CHAP.",
    "CHAP: the authentication method and the user name were set, the password was not; the node record now asks "
    "for CHAP.",
    "CHAP: the authentication method, the user name and the password were set; the logon failed, and the node "
    "record keeps them.",
};

}  // namespace

const char* LeftAfterFailedChapStep(std::size_t failed) {
    return failed < sizeof kLeftAfterFailedStep / sizeof kLeftAfterFailedStep[0] ? kLeftAfterFailedStep[failed]
                                                                                 : nullptr;
}

std::string ValueProblem(const ArgValue& value) {
    const size_t length = std::strlen(value.text);
    const std::string what = value.what;
    if (length + value.prefix.size() > kMaxArgument) {
        return "The " + what + " is " + std::to_string(length) +
               " bytes long, more than one argument of a command may hold (" +
               std::to_string(kMaxArgument - value.prefix.size()) + " bytes).";
    }
    if (!value.chap) {
        return {};
    }
    if (length > kMaxChapValue) {
        return "The " + what + " is " + std::to_string(length) + " bytes long; iscsiadm keeps " +
               std::to_string(kMaxChapValue) + " bytes at most and would cut it.";
    }
    if (std::strpbrk(value.text, "\r\n") != nullptr) {
        return "The " + what + " holds a line break (CR or LF), which would write extra lines into the " +
               value.record + " record.";
    }
    return {};
}

bool ValuesFit(LineSink& log, const std::vector<ArgValue>& values, std::string* problem) {
    for (const ArgValue& value : values) {
        const std::string why = ValueProblem(value);
        if (why.empty()) {
            continue;
        }
        log.Log(-1, "%s No command was run.", why.c_str());
        if (problem != nullptr) {
            *problem = why;
        }
        return false;
    }
    return true;
}

std::string Masked(const std::string& text, std::string_view secret) {
    return Masked(text, std::vector<std::string_view>{secret});
}

std::string Masked(const std::string& text, const std::vector<std::string_view>& secrets) {
    return kxtk::masked(text, secrets);
}

}  // namespace detail
}  // namespace kxiscsi
