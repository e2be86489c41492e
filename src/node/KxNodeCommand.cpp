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

NodeUpdate SettingsUpdate(const std::string& base, std::string_view prefix, const std::vector<NodeSetting>& settings,
                          SettingForm form) {
    NodeUpdate update{base, base};
    for (const NodeSetting& setting : settings) {
        const std::string key = QuoteArg(std::string(prefix) + setting.key);
        const std::string name = form == SettingForm::Long ? " --name=" + key : " -n " + key;
        const std::string value =
            form == SettingForm::Long ? " --value=" + QuoteArg(setting.value) : " -v " + QuoteArg(setting.value);
        update.command += name + value;
        update.shown += setting.secret ? name : name + value;
    }
    return update;
}

std::vector<NodeUpdate> ChapUpdates(const std::string& base, const char* user, const char* password, const char* userIn,
                                    const char* passwordIn) {
    std::vector<NodeSetting> settings = {
        {"authmethod", "CHAP", false}, {"username", user, false}, {"password", password, true}};
    if (userIn != nullptr && passwordIn != nullptr) {
        settings.push_back({"username_in", userIn, false});
        settings.push_back({"password_in", passwordIn, true});
    }
    // The CHAP logon of the operations makes one update a setting, as its lines have always been.
    std::vector<NodeUpdate> updates;
    for (const NodeSetting& setting : settings) {
        updates.push_back(SettingsUpdate(base + " --op=update", "node.session.auth.", {setting}, SettingForm::Long));
    }
    return updates;
}

}  // namespace detail
}  // namespace kxiscsi
