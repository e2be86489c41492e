#include "KxNodeCommand.h"

#include "KxQuote.h"
#include "KxToolPaths.h"

namespace kxiscsi {
namespace detail {

std::string NodeCommand(std::string_view portal, std::string_view iqn, std::string_view option) {
    std::string command = std::string(kIscsiadm) + " -m node ";
    if (!option.empty()) {
        command += option;
        command += ' ';
    }
    command += "-T " + QuoteArg(iqn) + " -p " + QuoteArg(portal);
    return command;
}

}  // namespace detail
}  // namespace kxiscsi
