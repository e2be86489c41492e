#include "KxNodeCommand.h"

#include "KxQuote.h"
#include "KxToolPaths.h"

namespace kxiscsi {
namespace detail {

std::string NodeCommand(std::string_view portal, std::string_view iqn, std::string_view option,
                        std::string_view iface) {
    std::string command = std::string(kIscsiadm) + " -m node ";
    if (!option.empty()) {
        command += option;
        command += ' ';
    }
    command += "-T " + QuoteArg(iqn) + " -p " + QuoteArg(portal);
    if (!iface.empty()) {
        command += " -I " + QuoteArg(iface);
    }
    return command;
}

}  // namespace detail
}  // namespace kxiscsi
