// What the runner says about a run: a command line fit to be shown.
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformCore.h"
#include "kxtk/KxText.h"

namespace kxplatform {

namespace {

bool namesPassword(std::string_view name) {
    return lowerAscii(name).find("password") != std::string::npos;
}

}  // namespace

std::string shownCommand(const std::vector<std::string>& argv) {
    // Quoted as the plug-in quotes a value, so a shown line reads exactly as the line it logged.
    std::vector<std::string> shown;
    bool passwordNamed = false;  // the word before was --name=...password... (or -n and such a name)
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string_view word = argv[i];
        if (passwordNamed && kxtk::startsWith(word, "--value=")) {
            passwordNamed = false;
            continue;
        }
        if (passwordNamed && word == "-v") {
            ++i;  // the value is the next word
            passwordNamed = false;
            continue;
        }
        passwordNamed = (kxtk::startsWith(word, "--name=") && namesPassword(word.substr(7))) ||
                        (word == "-n" && i + 1 < argv.size() && namesPassword(argv[i + 1]));
        if (word == "-n" && passwordNamed) {
            // The name itself is shown; the value after it is what is left out.
            shown.push_back("-n " + kxtk::quoteWord(argv[++i]));
            continue;
        }
        shown.push_back(kxtk::quoteWord(word));
    }
    return kxtk::join(shown);
}

}  // namespace kxplatform
