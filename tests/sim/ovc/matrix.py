#!/usr/bin/env python3
"""The whole connect matrix in p2pnet.sh namespaces, in one command, with one table row per case.

It runs the cases of the three namespace tests (they stay the ctests ovc_srv_netns,
ovc_tcp_netns and ovc_pred_netns; this command is for a person and is not a ctest):
first every case whose device is devpeer.py, then every case whose device is a second SDK
process (OVC_Device_Login + OVC_Listen):

  --lan                          -> LAN, mode 2
  cone/cone, restricted/restricted -> P2P by knocks, mode 0
  restricted/sequential          -> P2P by port prediction, mode 0 (tcpdump: TTL 12, ports)
  symmetric/symmetric            -> UDP relay, mode 1
  block-udp on the client's NAT  -> TCP relay, mode 1 on path 3; silent masters -> -60 / -41

Every case of those modules is run, so a row added there appears here. Each probe connect
becomes a row: the path it took, the mode (or the error code), the reliable messages that the
peer acknowledged, the connect time, and whether the case passed.

  sudo tests/sim/ovc/matrix.py [--probe PATH] [--messages N] [-k SUBSTRING] [--bench]

--probe defaults to build/dev/ovc/tests/ovc_srv_probe; --messages to 10,000 (the sanitizer
builds carry fewer, e.g. 1000). --bench skips the matrix and measures the connect time by UID
(median and p95 of 20) for LAN, punched (restricted), predicted, UDP relay and TCP relay, and
the port-prediction knocks. For a TSan pass build with -DKV_SANITIZE=thread, give that probe
and set TSAN_OPTIONS=log_path=DIR/tsan; every report lands in a file there.
Needs root, nftables and tcpdump.
"""
import argparse
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

# The client's 15 s wait for the tunnel: every path has to come up well inside it.
SESSION_WAIT_MS = 15000

# The floor that the task periods leave, with round trips of well under a millisecond on the veths:
# the connect loop looks at the session every 10 ms and a new task runs at once, so each of the
# four phases (device query, hello, pre-check, punch information and knocks) costs up to one
# 10 ms poll. The UDP relay adds the simulator's 300 ms relay set-up (servers.py --relay-delay).
# With UDP blocked every step rides the TCP task instead: five TCP states at its 20 ms period,
# then the same relay set-up. On the predicted path the last phase is the walk over the device's
# ports, one step per millisecond (its knocks per connect, counted below).
POLL_MS, PHASES, RELAY_DELAY_MS, TCP_TICK_MS, TCP_STATES = 10, 4, 300, 20, 5
FLOOR_MS = {
    "LAN": POLL_MS * PHASES,
    "P2P punched": POLL_MS * PHASES,
    "P2P predicted": POLL_MS * (PHASES - 1),  # + the walk, added from the measured knocks
    "UDP relay": POLL_MS * PHASES + RELAY_DELAY_MS,
    "TCP relay": TCP_TICK_MS * TCP_STATES + RELAY_DELAY_MS,
}


class ProbeRun:
    """What one `ovc_srv_probe connect` printed."""

    def __init__(self, args, stdout):
        self.args = args
        self.connects = []  # (sid, mode, ms)
        self.paths = []
        self.sent = None
        self.knocks = 0
        for line in stdout.splitlines():
            w = line.split()
            if not w:
                continue
            if w[0] == "CONNECT" and len(w) >= 4:
                self.connects.append((int(w[1]), int(w[2]), float(w[3])))
            elif w[0] == "PATH" and len(w) >= 2:
                self.paths.append(int(w[1]))
            elif w[0] in ("SENT", "WROTE") and len(w) >= 2 and self.sent is None:
                # The row is the first connect's; a later connect of the same run (a second
                # session on one login) carries its own, smaller count.
                self.sent = int(w[1])
            elif w[0] == "PREDICT_KNOCKS" and len(w) >= 2:
                self.knocks = int(w[1])

    def path(self, i=0):
        sid, mode, _ = self.connects[i]
        if sid < 0:
            return "error"
        if mode == 2:
            return "LAN"
        if mode == 0:
            return "P2P predicted" if self.knocks > 0 else "P2P punched"
        if mode == 1:
            return "TCP relay" if i < len(self.paths) and self.paths[i] == 3 else "UDP relay"
        return "mode %d" % mode


class Capture:
    """Keeps the output of every probe connect the test modules start through subprocess.run,
    and counts the SDK devices they start (ovc_srv_probe device), so the cases themselves stay
    as they are."""

    def __init__(self, probe):
        self.probe = probe
        self.runs = []
        self.devices = 0
        self.real_run = subprocess.run
        self.real_popen = subprocess.Popen

    def run(self, cmd, *args, **kwargs):
        r = self.real_run(cmd, *args, **kwargs)
        if isinstance(cmd, (list, tuple)) and self.probe in cmd:
            i = list(cmd).index(self.probe)
            if len(cmd) > i + 1 and cmd[i + 1] == "connect" and isinstance(r.stdout, str):
                self.runs.append(ProbeRun(list(cmd[i:]), r.stdout))
        return r

    def install(self):
        capture = self

        class Popen(self.real_popen):
            def __init__(self, cmd, *args, **kwargs):
                if isinstance(cmd, (list, tuple)) and capture.probe in cmd:
                    i = list(cmd).index(capture.probe)
                    if len(cmd) > i + 1 and cmd[i + 1] == "device":
                        capture.devices += 1
                super().__init__(cmd, *args, **kwargs)
        subprocess.run = self.run
        subprocess.Popen = Popen

    def uninstall(self):
        subprocess.run = self.real_run
        subprocess.Popen = self.real_popen


class Rows(unittest.TextTestResult):
    """A text result that remembers, for each case, the probe runs it made and its outcome."""

    def __init__(self, capture, *a, **kw):
        super().__init__(*a, **kw)
        self.capture = capture
        self.cases = []  # [device, name, outcome, [ProbeRun], seconds]

    def startTest(self, test):
        self.mark = len(self.capture.runs)
        self.devices = self.capture.devices
        self.t0 = time.monotonic()
        self.outcome = None
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        name = test.id().split(".")[-1]
        device = "SDK" if self.capture.devices > self.devices else "devpeer"
        self.cases.append([device, name[5:] if name.startswith("test_") else name, self.outcome or "pass",
                           self.capture.runs[self.mark:], time.monotonic() - self.t0])

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.outcome = "FAIL"

    def addError(self, test, err):
        super().addError(test, err)
        self.outcome = "ERROR"

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self.outcome = "skip"

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.outcome = "FAIL"


def table(cases):
    head = ("device", "case", "path", "mode", "messages", "connect ms", "result", "case s")
    rows = []
    for device, name, outcome, runs, secs in cases:
        if not runs:
            rows.append((device, name, "-", "-", "-", "-", outcome, "%.0f" % secs))
        for run in runs:
            for i, (sid, mode, ms) in enumerate(run.connects[:1] or [(None, None, None)]):
                if sid is None:
                    rows.append((device, name, "-", "-", "-", "-", outcome, "%.0f" % secs))
                    continue
                rows.append((device, name, run.path(i), str(mode) if sid >= 0 else "err %d" % sid,
                             str(run.sent) if run.sent is not None else "-", "%.1f" % ms, outcome, "%.0f" % secs))
    widths = [max(len(str(r[k])) for r in rows + [head]) for k in range(len(head))]
    out = []
    for r in [head] + rows:
        out.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())
    return "\n".join(out)


def suites(pattern):
    import test_pred_netns
    import test_srv_netns
    import test_tcp_netns
    loader = unittest.TestLoader()
    tests = []
    for cls in (test_srv_netns.SrvNetns, test_tcp_netns.TcpNetns, test_pred_netns.PredNetns):
        for t in loader.loadTestsFromTestCase(cls):
            if pattern and pattern not in t.id():
                continue
            tests.append(t)
    # devpeer.py as the device first, then the SDK device.
    tests.sort(key=lambda t: "sdk" in t.id().split(".")[-1])
    return unittest.TestSuite(tests)


def run_matrix(capture, pattern):
    suite = suites(pattern)
    runner = unittest.TextTestRunner(verbosity=2, resultclass=lambda *a, **kw: Rows(capture, *a, **kw))
    result = runner.run(suite)
    print("\n" + table(result.cases))
    return result.wasSuccessful() and not result.skipped


def pct(sorted_ms, p):
    """Nearest rank: the p95 of 20 is the 19th value."""
    return sorted_ms[max(0, min(len(sorted_ms), -(-len(sorted_ms) * p // 100)) - 1)]


def run_bench(capture):
    """20 connects per path, from the modules' bench cases (one probe process making 20 connects,
    or 20 probe processes for the predicted path so that no NAT state is left between them)."""
    import test_pred_netns
    import test_srv_netns
    import test_tcp_netns
    c = test_srv_netns.Case("run_case")
    want = [("LAN", ["--lan"], 2), ("P2P punched", ["--natc", "restricted", "--natd", "restricted"], 0),
            ("UDP relay", ["--natc", "symmetric", "--natd", "symmetric"], 1)]
    for label, args, mode in want:
        c.run_case(label[0].lower(), args, mode, runs=20, messages=0)
    test_pred_netns.PredBench("test_figures").test_figures()
    tcp = test_tcp_netns.TcpBench("test_figures")
    try:
        tcp.test_figures()
    finally:
        tcp.doCleanups()
    by_path = {}
    knocks = []
    for run in capture.runs:
        for i, (sid, mode, ms) in enumerate(run.connects):
            if sid >= 0:
                by_path.setdefault(run.path(i), []).append(ms)
        if run.path(0) == "P2P predicted":
            knocks.append((run.knocks, run.connects[0][2]))
    walk = pct(sorted(k for k, _ in knocks), 50) if knocks else 0
    print("\npath            connects  median ms  p95 ms  max ms  floor ms  session wait ms")
    for path in ("LAN", "P2P punched", "P2P predicted", "UDP relay", "TCP relay"):
        ms = sorted(by_path.get(path, []))
        if not ms:
            print("%-15s  none" % path)
            continue
        floor = FLOOR_MS[path] + (walk if path == "P2P predicted" else 0)
        print("%-15s  %8d  %9.1f  %6.1f  %6.1f  %8d  %15d" % (path, len(ms), pct(ms, 50), pct(ms, 95), ms[-1],
                                                               floor, SESSION_WAIT_MS))
    if knocks:
        total = sum(k for k, _ in knocks)
        secs = sum(ms for _, ms in knocks) / 1000.0
        per = sorted(k for k, _ in knocks)
        print("\nport prediction: %d connects, knocks per connect median %d max %d, total %d, "
              "%.0f knocks/s over the connect time" % (len(knocks), pct(per, 50), per[-1], total, total / secs))
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--probe", default=os.path.join(ROOT, "build", "dev", "ovc", "tests", "ovc_srv_probe"))
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("-k", dest="pattern", default="", help="only cases whose id contains this")
    ap.add_argument("--bench", action="store_true")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("matrix.py: needs root (network namespaces)")
    probe = os.path.abspath(a.probe)
    if not os.path.exists(probe):
        sys.exit("matrix.py: no probe at %s (ninja -C build/dev ovc_srv_probe)" % probe)
    # The test modules read these when imported.
    os.environ["OVC_SRV_PROBE"] = probe
    os.environ["OVC_SRV_MESSAGES"] = str(a.messages)
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    if a.bench:
        os.environ["OVC_PRED_BENCH"] = os.environ["OVC_TCP_BENCH"] = "1"
    sys.path.insert(0, HERE)
    os.chdir(HERE)
    capture = Capture(probe)
    capture.install()
    try:
        ok = run_bench(capture) if a.bench else run_matrix(capture, a.pattern)
    finally:
        capture.uninstall()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
