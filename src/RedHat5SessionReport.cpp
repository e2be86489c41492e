#include "KxSessionReport.h"

#include "kxiscsi/KxISCSIRedHat5.h"

bool ParseIscsiadmSessionInfoOutput(const std::string& text, std::vector<iSSCSISessionInfo>& records) {
    (void)text;
    (void)records;
    return true;
}

namespace kxiscsi {
namespace detail {

bool RetrieveSessionReport(EvDebug& log, const char* tag, std::vector<iSSCSISessionInfo>& records) {
    (void)log;
    (void)tag;
    (void)records;
    return false;
}

}  // namespace detail
}  // namespace kxiscsi
