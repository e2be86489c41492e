#!/usr/bin/python3
"""The lab benchmark's driver for os-brick and for the kernel's own floor, run in the guest.

It reads one request per line on stdin and answers one line per request on stdout, so that the
lab can alternate its calls with kxiscsi's runs while Python and os-brick start only once:

  brick-connect PORTAL IQN LUN    os-brick's ISCSIConnector.connect_volume
  brick-disconnect PORTAL IQN LUN os-brick's ISCSIConnector.disconnect_volume of that connection
  floor-attach PORTAL IQN [N]     iscsiadm's logon, then a wait until the session's N disks
                                  (default 1) are block devices in sysfs and /dev
  floor-detach PORTAL IQN         iscsiadm's logoff, then a wait until those disks are gone from both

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
import subprocess
import sys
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


ops = {"brick-connect": brick_connect, "brick-disconnect": brick_disconnect,
       "floor-attach": floor_attach, "floor-detach": floor_detach}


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

print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if words:
        answer_one(words, ops)
