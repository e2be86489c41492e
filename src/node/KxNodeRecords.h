// The initiator's node records, as `iscsiadm -m node -o show` prints them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kxiscsi/KxVolume.h>

#include "KxLineSink.h"
#include "KxNodeErrors.h"
#include "KxPortal.h"

namespace kxiscsi {
namespace detail {

// A node record as the volume functions carry it; KxNodeRecord is its printed form.
struct NodeRecord {
    std::string target;
    Portal portal;
    int tpgt = -1;
    std::string startup;  // node.startup: "manual", "automatic", "onboot"
    // The iface record it goes through (iface.iscsi_ifacename): "default" for a record read
    // without one; empty in a record a caller names for a step, where iscsiadm is to choose.
    std::string iface;
    // node.conn[0].startup, which the boot's login matches as well (match_startup_mode): kept equal
    // to node.startup wherever kxiscsi sets it; empty where the listing has none.
    std::string connStartup = {};
    // node.session.timeo.replacement_timeout as the listing printed it; empty where it has none.
    std::string replacementTimeout = {};
};

// One record per "# BEGIN RECORD" ... "# END RECORD" block: node.name, node.tpgt, node.startup,
// node.conn[0].startup, node.session.timeo.replacement_timeout, iface.iscsi_ifacename ("default"
// when the block has none) and the portal of
// node.conn[0].address and .port. A block without a
// name or without an address (or with one that holds anything but [A-Za-z0-9.:%_-]), or with a
// port that is no number up to 65535, yields none;
// text outside the blocks is passed over. Linear in the text.
std::vector<NodeRecord> ParseNodeRecords(std::string_view text);

// What a sendtargets discovery printed: one record per line "ADDRESS:PORT,TPGT TARGET" (an
// address without a "." in brackets, "[2001:db8::10]:3260,1 iqn.x"), each once however many
// ifaces iscsiadm bound it to; the records carry no iface and no node.startup. A line of any
// other shape (a port that is no number, no target, an address ParseNodeRecords would refuse) is
// passed over. Linear in the text.
std::vector<NodeRecord> ParseDiscoveredRecords(std::string_view text);

// The iface records `iscsiadm -m iface` prints, one a line: "NAME TRANSPORT,HWADDRESS,IPADDRESS,
// NET_IFACENAME,INITIATORNAME", "<empty>" for a value not set (a field missing at the end, as
// older releases print fewer, is empty too). A line without a blank after the name is passed
// over. Linear in the text.
std::vector<KxIface> ParseIfaceRecords(std::string_view text);

// Every "key = value" line of each "# BEGIN RECORD" ... "# END RECORD" block, in order, "<empty>"
// read as the empty value: the settings of node and discovery records as `-o show` prints them.
using RecordSettings = std::vector<std::pair<std::string, std::string>>;
std::vector<RecordSettings> ParseRecordSettings(std::string_view text);
// The value of `key` in `settings`; empty when it has none.
std::string SettingOf(const RecordSettings& settings, std::string_view key);

// Runs "/sbin/iscsiadm -m node -o show" (read-only: no lock), with "-T TARGET" only the records of
// `target`, with "-p PORTAL" only those at `portal`, and parses it. Exit status 21 (no records) is
// an empty answer. False, with `error` explained, when iscsiadm is missing or fails.
bool ListNodeRecords(LineSink& log, std::vector<NodeRecord>& records, Fault& error, const std::string* target = nullptr,
                     const std::string* portal = nullptr);

// The settings of the records a read-only `command` (a `-o show`, perhaps with -S, which shows
// the secrets) prints; exit status 21 is none. The output is not logged; `secrets` are masked in
// the host's record of the run. False, with `error` explained, when iscsiadm is missing or fails.
bool ReadRecordSettings(LineSink& log, const std::string& command, const std::vector<std::string_view>& secrets,
                        std::vector<RecordSettings>& settings, Fault& error);

// Runs "/sbin/iscsiadm -m iface" (read-only: no lock) and parses it; exit status 21 is an empty
// answer. False, with `error` explained, when iscsiadm is missing or fails.
bool ListIfaceRecords(LineSink& log, std::vector<KxIface>& ifaces, Fault& error);

// The record for a result: its portal as iscsiadm's -p takes it ("192.0.2.10:3260").
KxNodeRecord ToVolumeRecord(const NodeRecord& record);

}  // namespace detail
}  // namespace kxiscsi
