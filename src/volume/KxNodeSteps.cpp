#include "KxNodeSteps.h"

#include <cstddef>

#include "KxVolumeErrors.h"

namespace kxiscsi {
namespace detail {

namespace {

constexpr int kMostWaitSeconds = 3600;

// Copies `member` from the caller's options when the caller's size holds all of it; otherwise
// it keeps its default.
template <class T>
void Take(const KxVolumeOptions& given, KxVolumeOptions& options, T KxVolumeOptions::*member, std::size_t offset) {
    // The end of the member counts, not its start: one of 8 bytes at offset 16 needs a size of 24,
    // and a size of 20 leaves the default. Without this test a struct from a caller built with a
    // shorter layout would be read past its end.
    if (offset + sizeof(T) <= given.size) options.*member = given.*member;
}

// Compares pointers only, so an empty string counts as given: a user name with the password "" is
// a pair.
bool Paired(const char* user, const char* password) {
    return (user == nullptr) == (password == nullptr);
}

}  // namespace

// Takes the member pointer and the offset from one name, so the size test can't be made for one
// member and the copy for another.
#define KX_TAKE(name) Take(given, options, &KxVolumeOptions::name, offsetof(KxVolumeOptions, name))

bool ReadOptions(const KxVolumeOptions& given, KxVolumeOptions& options, KxVolumeError& error) {
    options = KxVolumeOptions();
    if (given.size < sizeof given.size) {
        error = Failure("Invalid parameters: the options' size is " + std::to_string(given.size) +
                            ", too small for any release's options.",
                        "set size to sizeof(KxVolumeOptions), as a KxVolumeOptions is made");
        return false;
    }
    KX_TAKE(chapUser);
    KX_TAKE(chapPassword);
    KX_TAKE(chapUserIn);
    KX_TAKE(chapPasswordIn);
    KX_TAKE(discoveryChapUser);
    KX_TAKE(discoveryChapPassword);
    KX_TAKE(ifaces);
    KX_TAKE(allPortals);
    KX_TAKE(deleteRecords);
    KX_TAKE(force);
    KX_TAKE(waitSeconds);
    KX_TAKE(startup);
    KX_TAKE(check);
    options.size = sizeof(KxVolumeOptions);
    if (!Paired(options.chapUser, options.chapPassword)) {
        error = Failure("Invalid parameters: CHAP needs both a user name and a password.");
    } else if (!Paired(options.chapUserIn, options.chapPasswordIn)) {
        error = Failure("Invalid parameters: mutual CHAP needs both the target's user name and its password.");
    } else if (options.chapUserIn != nullptr && options.chapUser == nullptr) {
        error = Failure("Invalid parameters: mutual CHAP needs CHAP too (a user name and a password).");
    } else if (!Paired(options.discoveryChapUser, options.discoveryChapPassword)) {
        error = Failure("Invalid parameters: discovery CHAP needs both a user name and a password.");
    } else if (options.waitSeconds < 0 || options.waitSeconds > kMostWaitSeconds) {
        error = Failure("Invalid parameters: the wait must be 0 to " + std::to_string(kMostWaitSeconds) + " s.");
    } else {
        return true;
    }
    return false;
}

#undef KX_TAKE

// The array must end with a null pointer, or the loop runs on past it. Order, duplicates and empty
// names are kept; CheckValues refuses the empty ones. A null array and one holding only the end
// mark both give an empty list.
std::vector<std::string> IfaceNames(const KxVolumeOptions& options) {
    std::vector<std::string> names;
    if (options.ifaces == nullptr) return names;
    for (const char* const* name = options.ifaces; *name != nullptr; ++name) names.emplace_back(*name);
    return names;
}

// Takes neither lock nor tool check; Ready does both when a step needs them. The log is held by
// reference and must outlive the object.
NodeSteps::NodeSteps(LineSink& log, bool check) : m_log(log), m_check(check) {}

namespace {
KxVolumeError NotYet(const char* step) {
    return Failure(std::string("the node step ") + step + " is not built yet");
}
}  // namespace

bool NodeSteps::CheckValues(const KxVolumeOptions&, const char*, const char*, KxVolumeError& error) {
    error = NotYet("CheckValues");
    return false;
}
bool NodeSteps::Records(const std::string* iqn, std::vector<NodeRecord>& records, KxVolumeError& error) {
    return ListNodeRecords(m_log, records, error, iqn);
}
bool NodeSteps::Discover(const std::string&, const std::string&, const char*, const char*, std::vector<NodeRecord>&,
                         KxVolumeError& error) {
    error = NotYet("Discover");
    return false;
}
bool NodeSteps::SetChap(const NodeRecord&, const KxVolumeOptions&, KxVolumeError& error) {
    error = NotYet("SetChap");
    return false;
}
bool NodeSteps::SetStartup(const NodeRecord&, const std::string&, KxVolumeError& error) {
    error = NotYet("SetStartup");
    return false;
}
bool NodeSteps::LogOn(const NodeRecord&, bool&, KxVolumeError& error) {
    error = NotYet("LogOn");
    return false;
}
bool NodeSteps::LogOff(const NodeRecord&, KxVolumeError& error) {
    error = NotYet("LogOff");
    return false;
}
bool NodeSteps::Delete(const NodeRecord&, KxVolumeError& error) {
    error = NotYet("Delete");
    return false;
}
bool NodeSteps::Change(const std::string& action, KxVolumeError&) {
    m_actions.push_back(action);
    return !m_check;
}

}  // namespace detail
}  // namespace kxiscsi
