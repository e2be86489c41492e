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

std::vector<NodeUpdate> ChapUpdates(const std::string& base, const char* user, const char* password, const char* userIn,
                                    const char* passwordIn) {
    const std::string update = base + " --op=update --name=node.session.auth.";
    struct Setting {
        const char* key;
        const char* value;
        bool secret;
    };
    std::vector<Setting> settings = {
        {"authmethod", "CHAP", false}, {"username", user, false}, {"password", password, true}};
    if (userIn != nullptr && passwordIn != nullptr) {
        settings.push_back({"username_in", userIn, false});
        settings.push_back({"password_in", passwordIn, true});
    }
    std::vector<NodeUpdate> updates;
    for (const Setting& setting : settings) {
        const std::string shown = update + setting.key;
        const std::string command = shown + " --value=" + QuoteArg(setting.value);
        updates.push_back({command, setting.secret ? shown : command});
    }
    return updates;
}

}  // namespace detail
}  // namespace kxiscsi
