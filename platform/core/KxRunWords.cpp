// What the runner says about a run: a command line fit to be shown.
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformCore.h"
#include "kxtk/KxText.h"

namespace kxplatform {

std::string shownCommand(const std::vector<std::string>& argv) {
    // Quoted as the plug-in quotes a value, so a shown line reads exactly as the line it logged.
    // A secret on the line is its maker's to name (KxRunLabel): the runner knows no tool's grammar.
    std::vector<std::string> shown;
    shown.reserve(argv.size());
    for (const std::string& word : argv) shown.push_back(kxtk::quoteWord(word));
    return kxtk::join(shown);
}

}  // namespace kxplatform
