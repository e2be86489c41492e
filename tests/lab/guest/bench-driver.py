#!/usr/bin/python3
"""The lab benchmark's driver for os-brick and for the kernel's own floor, run in the guest.

It reads one request per line on stdin and answers one line per request on stdout, so that the
lab can alternate its calls with kxiscsi's runs while Python and os-brick start only once:

  brick-connect PORTAL IQN LUN    os-brick's ISCSIConnector.connect_volume
  brick-disconnect PORTAL IQN LUN os-brick's ISCSIConnector.disconnect_volume of that connection
  floor-attach PORTAL IQN [N]     iscsiadm's logon, then a wait until the session's N disks
                                  (default 1) are block devices in sysfs and /dev: the raw floor
  settled-attach PORTAL IQN [N]   the usable-device floor, and then until udev has processed every
                                  event of those disks (the change events that follow an add
                                  included), as the driver's own uevent listener hears them
  usable-attach PORTAL IQN [N [M]]
                                  the usable-device floor: the logon, then a wait until the N
                                  disks are there and udev has processed each (its entry
                                  /run/udev/data/bMAJOR:MINOR is written), and with M the M
                                  multipath maps over them too, each processed by udev
  floor-detach PORTAL IQN         iscsiadm's logoff, then a wait until those disks are gone from both
  parallel-attach PORTAL N USABLE IQN...
                                  the logons of all the IQNs at once (one iscsiadm each), then
                                  the wait for N disks of each, raw (USABLE 0) or usable (1)
  parallel-detach PORTAL IQN...   their logoffs at once, then the wait until their disks are gone
  run BOUND OUT PROGRAM ARG...    one run of PROGRAM, stdout and stderr into OUT.out and OUT.err,
                                  ended after BOUND seconds; the answer's text is its exit status
  run-all BOUND OUT FILE          the command lines of FILE (one a line, blank-separated words) all
                                  started at once, the Nth one's output in OUT.N.out and OUT.N.err;
                                  SECONDS is until the last ended, the text their exit statuses

Answer: "ok SECONDS DEVICE" or "error SECONDS TEXT", SECONDS being the call alone (monotonic
clock). os-brick runs in-process as root: privsep in client mode off (its privileged calls run
here), no root helper, its locks in a directory of the lab.

bench-driver.py --once LOCKS STATE REQUEST... runs one request of os-brick's multipath connector
in a process of its own (the faults, where a call may hang: the caller bounds the process) and
answers as above; STATE is a file that keeps a connection between the processes:

  brick-mp-connect PORTALS IQN LUN     connect_volume through every portal of PORTALS (a,b)
  brick-mp-disconnect PORTALS IQN LUN  disconnect_volume of the connection that STATE keeps
"""
import calendar
import glob
import json
import logging
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time


def steps(args):
    """bench-driver.py --steps IQN PORTAL T0 LOG [T0 LOG...]: the steps of kxiscsi runs.

    Each LOG is a kxiscsi -v log whose run began at T0 (seconds of the epoch). A step is the time
    from one log line to the next, named by the first line with the IQN, portal, device names and
    numbers made general; "start" is T0 to the first line. Prints "STEP<TAB>MEDIAN_MS" for every
    step, by the order of its first appearance, a step seen several times in one run summed.
    """
    iqn, portal, pairs = args[0], args[1], args[2:]
    runs, order = [], []
    stamp = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z \S+ \S+ ?(.*)$")
    for t0, log in zip(pairs[0::2], pairs[1::2]):
        lines = []
        with open(log, errors="replace") as f:
            for line in f:
                m = stamp.match(line)
                if not m:
                    continue
                t = calendar.timegm(time.strptime(m.group(1)[:19], "%Y-%m-%dT%H:%M:%S"))
                text = re.sub(r"^(\[[a-z]+=[^]]*\] ?)+", "", m.group(2)).replace(iqn, "IQN").replace(portal, "PORTAL")
                text = re.sub(r"/dev/(sd[a-z]+|dm-\d+)", "/dev/X", text)
                text = re.sub(r"\d+", "N", text)[:90]
                lines.append((t + float("0" + m.group(1)[19:]), text))
        if not lines:
            continue
        run = {"start": (lines[0][0] - float(t0)) * 1000}
        for (t, text), (t_next, _) in zip(lines, lines[1:]):
            run[text] = run.get(text, 0.0) + (t_next - t) * 1000
        for k in run:
            if k not in order:
                order.append(k)
        runs.append(run)
    for k in order:
        v = sorted(r[k] for r in runs if k in r)
        print("%s\t%.0f" % (k, (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2))


if len(sys.argv) > 1 and sys.argv[1] == "--steps":
    steps(sys.argv[2:])
    sys.exit(0)

ONCE = len(sys.argv) > 3 and sys.argv[1] == "--once"
if ONCE:
    LOCKS, STATE, REQUEST = sys.argv[2], sys.argv[3], sys.argv[4:]
else:
    LOCKS = sys.argv[1] if len(sys.argv) > 1 else "/tmp/kxlab/os-brick-locks"
POLL = 0.005  # the floor's wait polls; 5 ms is below what any step here takes
BOUND = 300.0  # 64 LUNs under emulation take minutes

os.makedirs(LOCKS, exist_ok=True)
# KXLAB_BRICK_DEBUG=1 shows what os-brick runs and when (on stderr); its formatting costs time,
# so the figures are taken without it.
logging.basicConfig(stream=sys.stderr, format="%(relativeCreated)9.0f ms %(name)s: %(message)s",
                    level=logging.DEBUG if os.environ.get("KXLAB_BRICK_DEBUG") == "1" else logging.WARNING)

from oslo_config import cfg  # noqa: E402
import os_brick  # noqa: E402
from os_brick import privileged  # noqa: E402
from os_brick.initiator.connectors import iscsi  # noqa: E402

privileged.default.set_client_mode(False)
cfg.CONF([], project="kxlab")
os_brick.setup(cfg.CONF)
cfg.CONF.set_override("lock_path", LOCKS, group="os_brick")
connector = iscsi.ISCSIConnector(root_helper=None, use_multipath=False)
connected = {}


def props(portal, iqn, lun):
    return {"target_portal": portal + ":3260", "target_iqn": iqn, "target_lun": int(lun),
            "target_discovered": False}


def session_disks(iqn):
    disks = []
    for s in sorted(glob.glob("/sys/class/iscsi_session/session*")):
        try:
            with open(s + "/targetname") as f:
                if f.read().strip() != iqn:
                    continue
        except OSError:
            continue
        disks += [os.path.basename(b) for b in glob.glob(s + "/device/target*/*/block/*")]
    return disks


def wait_for(condition):
    end = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(POLL)
    return True


def iscsiadm(*args):
    return subprocess.run(["/sbin/iscsiadm", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=BOUND)


floor_disk = {}


def floor_attach(portal, iqn, count="1"):
    count = int(count)
    r = iscsiadm("-m", "node", "-T", iqn, "-p", portal, "--login")
    if r.returncode != 0:
        raise RuntimeError("iscsiadm --login exit %d: %s" % (r.returncode, r.stderr.strip()))

    def ready():
        disks = session_disks(iqn)
        return len(disks) >= count and all(os.path.exists("/dev/" + d) for d in disks)
    if not wait_for(ready):
        raise RuntimeError("%d of %d disks within %d s" % (len(session_disks(iqn)), count, BOUND))
    floor_disk[iqn] = sorted(session_disks(iqn))
    return "/dev/" + floor_disk[iqn][0]


def udev_done(name, since):
    """udev has processed block device NAME: its entry in udev's database is written, after SINCE
    (an entry of an earlier device of the same number, whose removal udev has not processed yet,
    is not this one's)."""
    try:
        with open("/sys/class/block/%s/dev" % name) as f:
            dev = f.read().strip()
        return os.stat("/run/udev/data/b" + dev).st_mtime >= since
    except OSError:
        return False


def maps_over(disks):
    """The multipath maps (dm devices of a uuid mpath-...) that hold one of DISKS."""
    found = set()
    for d in disks:
        for holder in glob.glob("/sys/class/block/%s/holders/*" % d):
            name = os.path.basename(holder)
            try:
                with open("/sys/class/block/%s/dm/uuid" % name) as f:
                    if f.read().startswith("mpath-"):
                        found.add(name)
            except OSError:
                pass
    return sorted(found)


class Uevents:
    """The kernel's uevents of block devices and udev's announcements of those it processed, heard
    from the driver's start on: per device, the last sequence number of each."""

    def __init__(self):
        self.kernel, self.udev, self.lock = {}, {}, threading.Lock()
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind((0, 3))
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        while True:
            data, (port, _) = self.sock.recvfrom(1 << 16)
            if data.startswith(b"libudev\0"):
                if port == 0:
                    continue
                off, ln = struct.unpack_from("II", data, 16)
                props, table = data[off:off + ln].split(b"\0"), self.udev
            elif port == 0:
                props, table = data.split(b"\0")[1:], self.kernel
            else:
                continue
            d = dict(p.split(b"=", 1) for p in props if b"=" in p)
            if d.get(b"SUBSYSTEM") != b"block" or b"DEVNAME" not in d or b"SEQNUM" not in d:
                continue
            name = os.path.basename(d[b"DEVNAME"].decode())
            with self.lock:
                table[name] = max(table.get(name, 0), int(d[b"SEQNUM"]))

    def settled(self, name):
        with self.lock:
            return self.udev.get(name, 0) >= self.kernel.get(name, 0)


uevents = None


def settled(iqn, count, since):
    if not usable(iqn, count, since):
        return False
    for d in session_disks(iqn):
        parts = [os.path.basename(p) for p in glob.glob("/sys/class/block/%s/%s*" % (d, d))]
        if not all(uevents.settled(n) for n in [d] + parts):
            return False
    return True


def settled_attach(portal, iqn, count="1"):
    count = int(count)
    since = time.time() - 0.01
    r = iscsiadm("-m", "node", "-T", iqn, "-p", portal, "--login")
    if r.returncode != 0:
        raise RuntimeError("iscsiadm --login exit %d: %s" % (r.returncode, r.stderr.strip()))
    if not wait_for(lambda: settled(iqn, count, since)):
        raise RuntimeError("udev had not processed every event of the disks within %d s" % BOUND)
    floor_disk[iqn] = sorted(session_disks(iqn))
    return "/dev/" + floor_disk[iqn][0]


def usable(iqn, count, since, maps=0):
    disks = session_disks(iqn)
    if len(disks) < count or not all(os.path.exists("/dev/" + d) and udev_done(d, since) for d in disks):
        return False
    if maps == 0:
        return True
    over = maps_over(disks)
    return len(over) >= maps and all(udev_done(m, since) for m in over)


def usable_attach(portal, iqn, count="1", maps="0"):
    count, maps = int(count), int(maps)
    since = time.time() - 0.01
    r = iscsiadm("-m", "node", "-T", iqn, "-p", portal, "--login")
    if r.returncode != 0:
        raise RuntimeError("iscsiadm --login exit %d: %s" % (r.returncode, r.stderr.strip()))
    if not wait_for(lambda: usable(iqn, count, since, maps)):
        raise RuntimeError("%d of %d disks processed by udev within %d s" %
                           (sum(1 for d in session_disks(iqn) if udev_done(d, since)), count, BOUND))
    floor_disk[iqn] = sorted(session_disks(iqn))
    over = maps_over(floor_disk[iqn])
    return "/dev/" + (over[0] if over else floor_disk[iqn][0])


def iscsiadm_at_once(portal, op, iqns):
    """iscsiadm OP (--login, --logout) of every target of IQNS at PORTAL, all at once."""
    runs = [subprocess.Popen(["/sbin/iscsiadm", "-m", "node", "-T", iqn, "-p", portal, op],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for iqn in iqns]
    failed = []
    for iqn, run in zip(iqns, runs):
        _, err = run.communicate(timeout=BOUND)
        if run.returncode != 0:
            failed.append("%s exit %d: %s" % (iqn, run.returncode, err.decode(errors="replace").strip()))
    if failed:
        raise RuntimeError("; ".join(failed))


def parallel_attach(portal, count, usable_too, *iqns):
    count, usable_too = int(count), usable_too == "1"
    since = time.time() - 0.01
    iscsiadm_at_once(portal, "--login", iqns)

    def ready(iqn):
        if usable_too:
            return usable(iqn, count, since)
        disks = session_disks(iqn)
        return len(disks) >= count and all(os.path.exists("/dev/" + d) for d in disks)
    if not wait_for(lambda: all(ready(iqn) for iqn in iqns)):
        raise RuntimeError("not all disks of the %d targets within %d s" % (len(iqns), BOUND))
    for iqn in iqns:
        floor_disk[iqn] = sorted(session_disks(iqn))
    return "%d-targets" % len(iqns)


def parallel_detach(portal, *iqns):
    disks = []
    for iqn in iqns:
        disks += floor_disk.pop(iqn, [])
    iscsiadm_at_once(portal, "--logout", iqns)
    if not wait_for(lambda: not any(os.path.exists("/sys/class/block/" + d) or os.path.exists("/dev/" + d)
                                    for d in disks)):
        raise RuntimeError("disks still there after %d s" % BOUND)
    return "%d-targets" % len(iqns)


def floor_detach(portal, iqn):
    disks = floor_disk.pop(iqn, [])
    r = iscsiadm("-m", "node", "-T", iqn, "-p", portal, "--logout")
    if r.returncode != 0:
        raise RuntimeError("iscsiadm --logout exit %d: %s" % (r.returncode, r.stderr.strip()))
    if not wait_for(lambda: not any(os.path.exists("/sys/class/block/" + d) or os.path.exists("/dev/" + d)
                                    for d in disks)):
        raise RuntimeError("%s still there after %d s" % (" ".join(disks), BOUND))
    return disks[0] if disks else "-"


def brick_connect(portal, iqn, lun):
    p = props(portal, iqn, lun)
    info = connector.connect_volume(p)
    connected[iqn] = (p, info)
    return info["path"]


def brick_disconnect(portal, iqn, lun):
    p, info = connected.pop(iqn, (props(portal, iqn, lun), None))
    connector.disconnect_volume(p, info)
    return info["path"] if info else "-"


def run_one(bound, out, *argv):
    with open(out + ".out", "w") as o, open(out + ".err", "w") as e:
        try:
            return str(subprocess.run(list(argv), stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                      timeout=float(bound)).returncode)
        except subprocess.TimeoutExpired:
            return "timeout"


def run_all(bound, out, path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    runs = []
    for n, argv in enumerate(lines, 1):
        o, e = open("%s.%d.out" % (out, n), "w"), open("%s.%d.err" % (out, n), "w")
        runs.append((subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e), o, e))
    end = time.monotonic() + float(bound)
    codes = []
    for run, o, e in runs:
        try:
            codes.append(str(run.wait(timeout=max(end - time.monotonic(), 0))))
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()
            codes.append("timeout")
        o.close()
        e.close()
    return ",".join(codes)


ops = {"brick-connect": brick_connect, "brick-disconnect": brick_disconnect,
       "floor-attach": floor_attach, "usable-attach": usable_attach, "settled-attach": settled_attach,
       "floor-detach": floor_detach,
       "parallel-attach": parallel_attach, "parallel-detach": parallel_detach, "run": run_one, "run-all": run_all}


def mp_props(portals, iqn, lun):
    portals = [p if ":" in p else p + ":3260" for p in portals.split(",")]
    return {"target_portal": portals[0], "target_iqn": iqn, "target_lun": int(lun),
            "target_portals": portals, "target_iqns": [iqn] * len(portals),
            "target_luns": [int(lun)] * len(portals), "target_discovered": False}


def brick_mp_connect(portals, iqn, lun):
    mp = iscsi.ISCSIConnector(root_helper=None, use_multipath=True)
    p = mp_props(portals, iqn, lun)
    info = mp.connect_volume(p)
    with open(STATE, "w") as f:
        json.dump({"props": p, "info": info}, f)
    return info["path"]


def brick_mp_disconnect(portals, iqn, lun):
    mp = iscsi.ISCSIConnector(root_helper=None, use_multipath=True)
    p, info = mp_props(portals, iqn, lun), None
    if os.path.exists(STATE):
        with open(STATE) as f:
            kept = json.load(f)
        p, info = kept["props"], kept["info"]
        os.unlink(STATE)
    mp.disconnect_volume(p, info)
    return info["path"] if info else "-"


def answer_one(words, table):
    if not words or words[0] not in table:
        print("error 0 unknown request %s" % (words[0] if words else ""), flush=True)
        return
    t0 = time.monotonic()
    try:
        result = table[words[0]](*words[1:])
        print("ok %.4f %s" % (time.monotonic() - t0, result), flush=True)
    except Exception as e:  # every failure is an answer, so the lab never waits in vain
        text = " ".join(str(e).split()) or type(e).__name__
        print("error %.4f %s: %s" % (time.monotonic() - t0, type(e).__name__, text), flush=True)


if ONCE:
    answer_one(REQUEST, {"brick-mp-connect": brick_mp_connect, "brick-mp-disconnect": brick_mp_disconnect})
    sys.exit(0)

uevents = Uevents()
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if words:
        answer_one(words, ops)
