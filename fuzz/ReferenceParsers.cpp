#include "ReferenceParsers.h"

#include "FuzzCheck.h"

namespace reference {

namespace {

constexpr size_t npos = std::string::npos;

std::string CutBefore(const std::string& s, char c) {
    return s.substr(0, s.find(c));
}

}  // namespace

SessionReport ParseSessionReport(const std::string& t) {
    using fuzzcheck::AsCString;
    SessionReport r;
    auto log = [&r](int level, std::string text) { r.log.push_back({level, std::move(text)}); };
    log(2, "Input to parse.");
    log(2, "[");
    log(2, AsCString(t));
    log(2, "]");

    const std::string starts[2] = {"TargetName: ", "Target: "};
    const std::string portals[2] = {"Network Portal: ", "Persistent Portal: "};
    const std::string disk = "Attached scsi disk ";
    int family = 0;
    size_t p = 0;
    for (;;) {
        const size_t s = t.find(starts[family], p);
        if (s == npos) {
            if (family == 1) break;
            family = 1;
            p = 0;
            continue;
        }
        const size_t v = s + starts[family].size();
        const size_t e = t.find('\n', v);
        if (e == npos) break;
        const size_t n = t.find(starts[family], s + 1);

        std::string iqn = t.substr(v, e - v);
        log(0, "sTargetVolIQN = [" + AsCString(iqn) + "].");
        if (iqn.find(' ') != npos) {
            iqn = CutBefore(iqn, ' ');
            log(0, "sTargetVolIQN after removing invalid characters = [" + AsCString(iqn) + "].");
        }

        const size_t m = t.find(portals[family], e + 1);
        if (m == npos) break;
        const size_t a = m + portals[family].size();
        size_t colonFrom = a;
        if (a < t.size() && t[a] == '[') {
            const size_t close = t.find(']', a + 1);
            if (close != npos && close < t.find('\n', a)) colonFrom = close + 1;
        }
        const size_t c = t.find(':', colonFrom);
        if (c == npos) break;
        const std::string portal = t.substr(a, c - a);
        log(0, "sTargetPortal = [" + AsCString(portal) + "].");
        p = c + 1;

        for (;;) {
            const size_t d = t.find(disk, p);
            if (d == npos || (n != npos && d >= n)) {
                log(0, "No new device found in target " + AsCString(iqn) + ".");
                break;
            }
            p = d;
            log(0, "Valid Device.");
            const size_t st = t.find("State:", d + disk.size());
            if (st == npos) break;
            std::string name = t.substr(d + disk.size(), st - d - disk.size());
            name = CutBefore(CutBefore(name, ' '), '\t');
            log(0, "sDeviceName = [" + AsCString(name) + "].");
            name = "/dev/" + name;
            log(0, "'Fixed' sDeviceName = [" + AsCString(name) + "].");
            r.records.push_back({name, portal, iqn});
            p = st + 1;
        }
    }
    return r;
}

MpioReport ParseMpioReport(const std::string& t, const MpioMarkers& markers, bool configured) {
    using fuzzcheck::AsCString;
    MpioReport r;
    auto log = [&r](int level, std::string text) { r.log.push_back({level, std::move(text)}); };
    if (configured) {
        log(0, "Volume Reg Key[" + markers.volume + "]");
        log(0, "TargetIQN Key[" + markers.target + "]");
        log(0, "Device to mount Key[" + markers.device + "]");
    } else {
        log(0, "Reg Keys not set. Using default values...");
    }
    if (t.empty()) {
        log(-1, "Invalid parameters.");
        return r;
    }
    r.result = true;
    log(2, "Input to parse[" + AsCString(t) + "]");

    size_t p = 0;
    // The value after a marker runs to the end of its line; the next search starts on the next line.
    auto cut = [&t, &p](size_t from) {
        const size_t e = t.find('\n', from);
        const std::string value = t.substr(from, e == npos ? npos : e - from);
        p = e == npos ? t.size() : e + 1;
        return value;
    };
    for (;;) {
        const size_t v = t.find(markers.volume, p);
        if (v == npos) {
            log(-1, "Unable to parse the input or end of input string. Volume string not found!");
            break;
        }
        DellMPIOSessionInfo rec;
        rec.sVolumeName = cut(v + markers.volume.size());
        log(0, "Volume Name [" + AsCString(rec.sVolumeName) + "]");
        const size_t g = t.find(markers.target, p);
        if (g == npos) {
            log(-1, "Unable to parse the input. Target string not found!");
            break;
        }
        rec.sTargetIQN = cut(g + markers.target.size());
        log(0, "TargetIQN [" + AsCString(rec.sTargetIQN) + "]");
        const size_t d = t.find(markers.device, p);
        if (d == npos) {
            log(-1, "Unable to parse the input. Device to mount string not found!");
            break;
        }
        rec.sMPIODevice = cut(d + markers.device.size());
        log(0, "Dell MPIO Device [" + AsCString(rec.sMPIODevice) + "]");
        r.records.push_back(std::move(rec));
    }
    return r;
}

}  // namespace reference
