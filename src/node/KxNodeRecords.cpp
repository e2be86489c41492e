#include "KxNodeRecords.h"

#include <algorithm>
#include <set>
#include <string>

#include "KxIscsiadmStatus.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"
#include "KxQuote.h"
#include "KxSecretArgs.h"
#include "KxToolPaths.h"
#include "KxToolRun.h"
#include "kxtk/KxNumbers.h"
#include "kxtk/KxText.h"

namespace kxiscsi {
namespace detail {

namespace {

constexpr std::string_view kBegin = "# BEGIN RECORD";
constexpr std::string_view kEnd = "# END RECORD";
// The iface iscsiadm gives a record made without one (and older releases print none of).
constexpr const char* kDefaultIface = "default";

// A line or a value without its blanks (and a CRLF line's carriage return).
std::string_view Trim(std::string_view text) {
    return kxtk::trimBack(kxtk::trimFront(text, " \t"), " \t\r");
}

// iscsiadm prints an empty value as "<empty>".
std::string Value(std::string_view value) {
    return value == "<empty>" ? std::string() : std::string(value);
}

// An address as iscsiadm keeps one: a host name, an IPv4 or an IPv6 address (with a zone). Text
// with anything else in it would make a portal that reads back as another, or as none.
bool PlainAddress(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == ':' || c == '%' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A whole decimal number of up to nine digits (so it fits an int), else `fallback`.
int Number(std::string_view text, int fallback) {
    return kxtk::decimal<int>(text, {kxtk::Extent::Whole, false, 9}).value_or(fallback);
}

}  // namespace

std::vector<NodeRecord> ParseNodeRecords(std::string_view text) {
    std::vector<NodeRecord> records;
    bool inside = false;
    NodeRecord record;
    std::string address;
    int port = 0;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = Trim(whole);
        if (line.substr(0, kBegin.size()) == kBegin) {
            inside = true;
            record = NodeRecord();
            address.clear();
            port = 0;
            return;
        }
        if (!inside) return;
        if (line.substr(0, kEnd.size()) == kEnd) {
            inside = false;
            if (!record.target.empty() && PlainAddress(address) && port >= 0 && port <= 65535) {
                record.portal = Portal{address, port};
                if (record.iface.empty()) record.iface = kDefaultIface;
                records.push_back(record);
            }
            return;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string_view::npos) return;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = Trim(line.substr(equals + 3));
        if (key == "node.name") {
            record.target = Value(value);
        } else if (key == "node.tpgt") {
            record.tpgt = Number(value, -1);
        } else if (key == "node.startup") {
            record.startup = Value(value);
        } else if (key == "node.conn[0].startup") {
            record.connStartup = Value(value);
        } else if (key == "node.session.timeo.replacement_timeout") {
            record.replacementTimeout = Value(value);
        } else if (key == "iface.iscsi_ifacename") {
            record.iface = Value(value);
        } else if (key == "node.conn[0].address") {
            address = Value(value);
        } else if (key == "node.conn[0].port") {
            port = Number(value, -1);
        }
    });
    return records;
}

std::vector<RecordSettings> ParseRecordSettings(std::string_view text) {
    std::vector<RecordSettings> records;
    bool inside = false;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = Trim(whole);
        if (line.substr(0, kBegin.size()) == kBegin) {
            inside = true;
            records.emplace_back();
            return;
        }
        if (!inside) return;
        if (line.substr(0, kEnd.size()) == kEnd) {
            inside = false;
            return;
        }
        const size_t equals = line.find(" = ");
        if (equals == std::string_view::npos) return;
        records.back().emplace_back(std::string(line.substr(0, equals)), Value(Trim(line.substr(equals + 3))));
    });
    return records;
}

std::string SettingOf(const RecordSettings& settings, std::string_view key) {
    for (const auto& [name, value] : settings) {
        if (name == key) return value;
    }
    return {};
}

std::vector<NodeRecord> ParseDiscoveredRecords(std::string_view text) {
    std::vector<NodeRecord> records;
    std::set<std::string> seen;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = Trim(whole);
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos) return;
        const std::string_view field = line.substr(0, blank);
        const std::string_view target = Trim(line.substr(blank + 1));
        const size_t comma = field.rfind(',');
        if (target.empty() || target.find_first_of(" \t") != std::string_view::npos ||
            comma == std::string_view::npos) {
            return;
        }
        NodeRecord record;
        record.tpgt = Number(field.substr(comma + 1), -1);
        std::string_view address = field.substr(0, comma);
        const size_t colon = address.rfind(':');
        if (colon == std::string_view::npos || record.tpgt < 0) return;
        const int port = Number(address.substr(colon + 1), -1);
        address = address.substr(0, colon);
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        if (!PlainAddress(address) || port < 0 || port > 65535) return;
        record.target = std::string(target);
        record.portal = Portal{std::string(address), port};
        // iscsiadm prints a record once per iface it bound it to.
        if (!seen.insert(std::string(line.substr(0, blank)) + ' ' + record.target).second) return;
        records.push_back(std::move(record));
    });
    return records;
}

std::vector<KxIface> ParseIfaceRecords(std::string_view text) {
    std::vector<KxIface> ifaces;
    kxtk::forEachLine(text, [&](std::string_view whole) {
        const std::string_view line = Trim(whole);
        const size_t blank = line.find_first_of(" \t");
        if (blank == 0 || blank == std::string_view::npos) return;
        KxIface iface;
        iface.name = Value(line.substr(0, blank));
        std::string* const fields[] = {&iface.transport, &iface.hwAddress, &iface.ipAddress, &iface.netIfaceName,
                                       &iface.initiatorName};
        std::string_view rest = Trim(line.substr(blank + 1));
        for (std::string* field : fields) {
            if (rest.empty()) break;
            const size_t comma = std::min(rest.find(','), rest.size());
            *field = Value(Trim(rest.substr(0, comma)));
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        if (!iface.name.empty()) ifaces.push_back(std::move(iface));
    });
    return ifaces;
}

namespace {

// One read-only listing of iscsiadm (no lock): its output in `out`; exit status 21 (none) is an
// empty answer. False, with `error` explained, when iscsiadm is missing or fails.
bool RunListing(LineSink& log, const std::string& command, const char* what, std::string& out, bool& none,
                Fault& error) {
    none = false;
    if (!ToolPresent(log, kIscsiadm)) {
        error = ToolMissing(kIscsiadm);
        return false;
    }
    std::string err;
    const int result = RunTool(log, command, out, err);
    if (result == kIscsiadmNoObjects) {
        none = true;
        return true;
    }
    if (result == 0) return true;
    LogRunFailure(log, command, err);
    error = IscsiadmFailure(std::string("listing the ") + what + " failed", result, err);
    return false;
}

}  // namespace

bool ListNodeRecords(LineSink& log, std::vector<NodeRecord>& records, Fault& error, const std::string* target,
                     const std::string* portal) {
    records.clear();
    // iscsiadm reads only the records asked for: the target's, the portal's.
    const std::string command = std::string(kIscsiadm) + " -m node" +
                                (target != nullptr ? " -T " + QuoteArg(*target) : std::string()) +
                                (portal != nullptr ? " -p " + QuoteArg(*portal) : std::string()) + " -o show";
    std::string out;
    bool none = false;
    if (!RunListing(log, command, "node records", out, none, error)) return false;
    if (none) {
        log.Log(0, "No node records.");
        return true;
    }
    records = ParseNodeRecords(out);
    log.Log(0, "Node records: [%d].", static_cast<int>(records.size()));
    return true;
}

bool ListIfaceRecords(LineSink& log, std::vector<KxIface>& ifaces, Fault& error) {
    ifaces.clear();
    std::string out;
    bool none = false;
    if (!RunListing(log, std::string(kIscsiadm) + " -m iface", "iface records", out, none, error)) return false;
    if (none) {
        log.Log(0, "No iface records.");
        return true;
    }
    ifaces = ParseIfaceRecords(out);
    log.Log(0, "Iface records: [%d].", static_cast<int>(ifaces.size()));
    return true;
}

bool ReadRecordSettings(LineSink& log, const std::string& command, const std::vector<std::string_view>& secrets,
                        std::vector<RecordSettings>& settings, Fault& error) {
    settings.clear();
    if (!ToolPresent(log, kIscsiadm)) {
        error = ToolMissing(kIscsiadm);
        return false;
    }
    std::string out;
    std::string err;
    const int result = RunTool(log, command, command, out, err, secrets);
    if (result == kIscsiadmNoObjects) return true;
    if (result != 0) {
        LogRunFailure(log, command, Masked(err, secrets));
        error = IscsiadmFailure("reading " + command.substr(command.find(" -m ") + 1) + " failed", result,
                                Masked(err, secrets));
        return false;
    }
    settings = ParseRecordSettings(out);
    // What -S showed stays in the records alone.
    std::fill(out.begin(), out.end(), '\0');
    return true;
}

KxNodeRecord ToVolumeRecord(const NodeRecord& record) {
    KxNodeRecord out;
    out.target = record.target;
    out.portal = PortalText(record.portal);
    out.tpgt = record.tpgt;
    out.startup = record.startup;
    return out;
}

}  // namespace detail
}  // namespace kxiscsi
