#include "ReportGen.h"

#include <cstdio>

namespace reportgen {

namespace {

std::string Iqn(size_t i) {
    return "iqn.2026-12.bench.san:vol" + std::to_string(i);
}

std::string Portal(size_t i) {
    return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

const char kHeader[] = "iSCSI Transport Class version 2.0-870\nversion 2.1.8\n";

// One session block under a Target: line, as -P3 prints it; `disks` disk lines numbered from
// `firstDisk`, none when `disks` is 0.
void AppendSession(std::string& out, size_t sid, size_t host, size_t disks, size_t firstDisk) {
    const std::string s = std::to_string(sid);
    const std::string h = std::to_string(host);
    out +=
        "\t\t**********\n\t\tInterface:\n\t\t**********\n"
        "\t\tIface Name: default\n\t\tIface Transport: tcp\n"
        "\t\tIface Initiatorname: iqn.1993-08.org.debian:01:5e1f0c2a9b7d\n"
        "\t\tIface IPaddress: 10.255.0.2\n\t\tIface HWaddress: <empty>\n\t\tIface Netdev: <empty>\n";
    out += "\t\tSID: " + s + "\n";
    out +=
        "\t\tiSCSI Connection State: LOGGED IN\n\t\tiSCSI Session State: LOGGED_IN\n"
        "\t\tInternal iscsid Session State: NO CHANGE\n"
        "\t\t*********\n\t\tTimeouts:\n\t\t*********\n"
        "\t\tRecovery Timeout: 120\n\t\tTarget Reset Timeout: 30\n\t\tLUN Reset Timeout: 30\n"
        "\t\tAbort Timeout: 15\n"
        "\t\t*****\n\t\tCHAP:\n\t\t*****\n"
        "\t\tusername: <empty>\n\t\tpassword: ********\n\t\tusername_in: <empty>\n\t\tpassword_in: ********\n"
        "\t\t************************\n\t\tNegotiated iSCSI params:\n\t\t************************\n"
        "\t\tHeaderDigest: None\n\t\tDataDigest: None\n\t\tMaxRecvDataSegmentLength: 262144\n"
        "\t\tMaxXmitDataSegmentLength: 8192\n\t\tFirstBurstLength: 65536\n\t\tMaxBurstLength: 262144\n"
        "\t\tImmediateData: Yes\n\t\tInitialR2T: Yes\n\t\tMaxOutstandingR2T: 1\n"
        "\t\t************************\n\t\tAttached SCSI devices:\n\t\t************************\n";
    out += "\t\tHost Number: " + h + "\tState: running\n";
    out += "\t\tscsi" + h + " Channel 00 Id 0 Lun: 0\n";
    for (size_t d = 0; d < disks; ++d) {
        out += "\t\tscsi" + h + " Channel 00 Id 0 Lun: " + std::to_string(d + 1) + "\n";
        out += "\t\t\tAttached scsi disk " + DiskName(firstDisk + d) + "\t\tState: running\n";
    }
}

}  // namespace

std::string TargetName(size_t i) {
    return Iqn(i);
}

std::string PortalAddress(size_t target, size_t portal, size_t portals) {
    return portals == 1 ? Portal(target) : Portal(portal + 1);
}

std::string DiskName(size_t i) {
    std::string letters;
    size_t n = i + 1;
    while (n > 0) {
        --n;
        letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    }
    return "sd" + letters;
}

std::string SessionReport(size_t targets, size_t disks, size_t portals) {
    std::string out = kHeader;
    out.reserve(targets * portals * (1400 + 80 * disks));
    for (size_t i = 0; i < targets; ++i) {
        out += "Target: " + Iqn(i) + " (non-flash)\n";
        for (size_t p = 0; p < portals; ++p) {
            const size_t session = i * portals + p;
            const std::string address = PortalAddress(i, p, portals);
            out += "\tCurrent Portal: " + address + ":3260,1\n";
            out += "\tPersistent Portal: " + address + ":3260,1\n";
            AppendSession(out, session + 1, session + 2, disks, session * disks);
        }
    }
    return out;
}

std::string SessionTargetsWithoutDisks(size_t targets) {
    return SessionReport(targets, 0);
}

std::string SessionDiskWithoutState(size_t targets) {
    std::string out = kHeader;
    out += "Target: " + Iqn(0) +
           " (non-flash)\n\tCurrent Portal: 10.0.0.1:3260,1\n"
           "\tPersistent Portal: 10.0.0.1:3260,1\n\t\tSID: 1\n\t\t\tAttached scsi disk sda\n";
    for (size_t i = 1; i <= targets; ++i) {
        out += "Target: " + Iqn(i) + " (non-flash)\n";
        out += "\tPersistent Portal: " + Portal(i) + ":3260,1\n";
        out += "\t\tSID: " + std::to_string(i + 1) + "\n";
        out += "\t\t\tAttached scsi disk " + DiskName(i) + "\n";
    }
    return out;
}

std::string SessionMarkersInsideLines(size_t lines) {
    std::string out = kHeader;
    out += "Target: " + Iqn(0) + " (non-flash)\n\tPersistent Portal: 10.0.0.1:3260,1\n";
    for (size_t i = 0; i < lines; ++i) {
        out += "\t\tx Target: " + Iqn(i) + " TargetName: Persistent Portal: 10.0.0.1:3260,1 Attached scsi disk " +
               DiskName(i) + "\t\tState: running\n";
    }
    return out;
}

std::string SessionReportOld(size_t sessions) {
    std::string out;
    for (size_t i = 0; i < sessions; ++i) {
        out += "Session ID: " + std::to_string(i + 1) + " Connection ID: 0\n";
        out += "============================\n";
        out += "TargetName: " + Iqn(i) + "\n";
        out += "Portal Group Tag: 1\n";
        out += "Network Portal: " + Portal(i) + ":3260\n";
        out += "iSCSI Connection State: LOGGED IN\n";
        out += "Internal iscsid Session State: NO CHANGE\n\n";
        out += "************************\nAttached SCSI devices:\n************************\n";
        out += "Host Number: " + std::to_string(i + 2) + "\tState: running\n";
        out += "scsi" + std::to_string(i + 2) + " Channel 00 Id 0 Lun: 0\n";
        out += "\tAttached scsi disk " + DiskName(i) + "\t\tState: running\n\n";
    }
    return out;
}

std::string MpioReport(size_t volumes) {
    std::string out = "Generating diagnostic data, please wait...\n\nVolume list\n===========\n";
    for (size_t i = 0; i < volumes; ++i) {
        const std::string v = std::to_string(i);
        out += "Volume: bench-vol" + v + "\n";
        out += "  Status: Normal\n";
        out += "  Sessions: 2\n";
        out += "  Target name: " + Iqn(i) + "\n";
        out += "  Device to mount: /dev/eql/bench-vol" + v + "\n\n";
    }
    out += "End of report\n";
    return out;
}

std::string MpioVolumesBeforeOneTarget(size_t volumes) {
    std::string out;
    for (size_t i = 0; i < volumes; ++i) out += "Volume: bench-vol" + std::to_string(i) + "\n  Status: Normal\n";
    out += "Volume: last\n  Target name: " + Iqn(volumes) + "\n  Device to mount: /dev/eql/last\n";
    return out;
}

std::string MpioVolumesWithoutTarget(size_t volumes) {
    std::string out;
    for (size_t i = 0; i < volumes; ++i) out += "Volume: bench-vol" + std::to_string(i) + "\n  Status: Normal\n";
    return out;
}

std::string NodeRecords(size_t targets, size_t portals) {
    // The settings of a record that discovery wrote with the defaults of iscsid.conf.
    static const char kBeforeAddress[] = R"(node.startup = automatic
node.leading_login = No
iface.iscsi_ifacename = default
iface.net_ifacename = <empty>
iface.ipaddress = <empty>
iface.prefix_len = 0
iface.hwaddress = <empty>
iface.transport_name = tcp
iface.initiatorname = <empty>
iface.state = <empty>
iface.vlan_id = 0
iface.vlan_priority = 0
iface.vlan_state = <empty>
iface.iface_num = 0
iface.mtu = 0
iface.port = 0
iface.bootproto = <empty>
iface.subnet_mask = <empty>
iface.gateway = <empty>
iface.dhcp_alt_client_id_state = <empty>
iface.dhcp_alt_client_id = <empty>
iface.dhcp_dns = <empty>
iface.dhcp_learn_iqn = <empty>
iface.dhcp_req_vendor_id_state = <empty>
iface.dhcp_vendor_id_state = <empty>
iface.dhcp_vendor_id = <empty>
iface.dhcp_slp_da = <empty>
iface.fragmentation = <empty>
iface.gratuitous_arp = <empty>
iface.incoming_forwarding = <empty>
iface.tos_state = <empty>
iface.tos = 0
iface.ttl = 0
iface.delayed_ack = <empty>
iface.tcp_nagle = <empty>
iface.tcp_wsf_state = <empty>
iface.tcp_wsf = 0
iface.tcp_timer_scale = 0
iface.tcp_timestamp = <empty>
iface.redirect = <empty>
iface.def_task_mgmt_timeout = 0
iface.header_digest = <empty>
iface.data_digest = <empty>
iface.immediate_data = <empty>
iface.initial_r2t = <empty>
iface.data_seq_inorder = <empty>
iface.data_pdu_inorder = <empty>
iface.erl = 0
iface.max_receive_data_len = 0
iface.first_burst_len = 0
iface.max_outstanding_r2t = 0
iface.max_burst_len = 0
iface.chap_auth = <empty>
iface.bidi_chap = <empty>
iface.strict_login_compliance = <empty>
iface.discovery_auth = <empty>
iface.discovery_logout = <empty>
node.discovery_address = <empty>
node.discovery_port = 0
node.discovery_type = static
node.session.initial_cmdsn = 0
node.session.initial_login_retry_max = 4
node.session.xmit_thread_priority = -20
node.session.cmds_max = 128
node.session.queue_depth = 32
node.session.nr_sessions = 1
node.session.auth.authmethod = None
node.session.auth.username = <empty>
node.session.auth.password = <empty>
node.session.auth.username_in = <empty>
node.session.auth.password_in = <empty>
node.session.auth.chap_algs = MD5
node.session.timeo.replacement_timeout = 120
node.session.err_timeo.abort_timeout = 15
node.session.err_timeo.lu_reset_timeout = 30
node.session.err_timeo.tgt_reset_timeout = 30
node.session.err_timeo.host_reset_timeout = 60
node.session.iscsi.FastAbort = Yes
node.session.iscsi.InitialR2T = No
node.session.iscsi.ImmediateData = Yes
node.session.iscsi.FirstBurstLength = 262144
node.session.iscsi.MaxBurstLength = 16776192
node.session.iscsi.DefaultTime2Retain = 0
node.session.iscsi.DefaultTime2Wait = 2
node.session.iscsi.MaxConnections = 1
node.session.iscsi.MaxOutstandingR2T = 1
node.session.iscsi.ERL = 0
node.session.scan = auto
node.session.reopen_max = 0
)";
    static const char kAfterPort[] = R"(node.conn[0].startup = manual
node.conn[0].tcp.window_size = 524288
node.conn[0].tcp.type_of_service = 0
node.conn[0].timeo.logout_timeout = 15
node.conn[0].timeo.login_timeout = 30
node.conn[0].timeo.auth_timeout = 45
node.conn[0].timeo.noop_out_interval = 5
node.conn[0].timeo.noop_out_timeout = 5
node.conn[0].iscsi.MaxXmitDataSegmentLength = 0
node.conn[0].iscsi.MaxRecvDataSegmentLength = 262144
node.conn[0].iscsi.HeaderDigest = None
node.conn[0].iscsi.DataDigest = None
node.conn[0].iscsi.IFMarker = No
node.conn[0].iscsi.OFMarker = No
# END RECORD
)";
    std::string out;
    out.reserve(targets * portals * (sizeof kBeforeAddress + sizeof kAfterPort + 160));
    for (size_t i = 0; i < targets; ++i) {
        for (size_t p = 0; p < portals; ++p) {
            out += "# BEGIN RECORD 2.1.8\nnode.name = " + Iqn(i) + "\nnode.tpgt = 1\n";
            out += kBeforeAddress;
            out += "node.conn[0].address = " + PortalAddress(i, p, portals) + "\nnode.conn[0].port = 3260\n";
            out += kAfterPort;
        }
    }
    return out;
}

}  // namespace reportgen
