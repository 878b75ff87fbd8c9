"""The TCP ways of the connect in the P2P topology (tests/netns/p2pnet.sh) with all UDP dropped at
the client's NAT (block-udp): servers.py with its TCP side in the server namespace (masters at
203.0.113.10 and .13-.16, one per master TCP port; P2P servers and relays at .11 and .12; the
Internet check host at .20 port 80), devpeer.py behind the device's NAT, the C++ client
(ovc_srv_probe) behind the client's NAT. Namespaces are named "ot..." and removed after each case.
Needs root.

  block-udp at the client's NAT  -> TCP relay (mode 1 on path 3), OVC_SRV_MESSAGES reliable
                                    messages counted in order by the device
  block-udp, all five masters named (resolved by the client) -> TCP relay, every master
                                    dialled on its own port (the fifth on 8000)
  block-udp, masters answer the query with 'no permission' (0x000A) over TCP -> -40
  the same with a second SDK process as the device (ovc_srv_probe device; namespaces "od2...")
  block-udp, masters without TCP, check host up  -> -60
  block-udp, masters without TCP, no check host up -> -41
  an SDK device in TCP mode (block-udp at its own NAT before its login; namespaces "dt..."):
    block-udp at the client's NAT -> TCP relay to the device's own server stream (client path 3)
    client's UDP open             -> UDP relay (client path 2: the pre-check reports the
                                     device's NAT type 10, so nothing is punched)
    both: OVC_SRV_MESSAGES reliable messages read in order on the device's path 3, then a
    second connect on the same login with a few more (plain ones through the TCP relay); the
    login's stream is never closed
The error cases scale the minute-long server waits to 5 %.

OVC_TCP_BENCH=1 adds the figure: TCP relay connect time (median, p95 of 20).
"""
import os
import subprocess
import sys
import time
import unittest

import test_srv_netns as base

MASTERS = "203.0.113.10,203.0.113.13,203.0.113.14,203.0.113.15,203.0.113.16"
CLIENT_MASTERS = "203.0.113.10,203.0.113.13,203.0.113.14,203.0.113.15"  # the client takes four
CHECK = "203.0.113.20"
DEAD_CHECK = "203.0.113.21"  # an address of the server side where nothing listens
UID = base.UID


class Topology(base.Topology):
    prefix = "ot"  # of the namespace names; each kind of topology has its own

    def __init__(self, tag, *create_args):
        self.name = "%s%s%d" % (self.prefix, tag, os.getpid() % 100000)
        base.sh("destroy", self.name, check=False)
        base.sh("create", self.name, *create_args)
        self.lan = False
        self.procs = []


class SdkDeviceTopology(Topology):
    prefix = "od2t"


class DevTcpTopology(Topology):
    prefix = "dt"


def drain(p, idle=1.0):
    """Every JSON event p prints until it stays quiet for idle seconds."""
    out = []
    while True:
        ev = base.wait_event(p, lambda e: True, idle)
        if ev is None:
            return out
        out.append(ev)


@unittest.skipUnless(base.usable(), "needs root, nftables and OVC_SRV_PROBE")
class TcpNetns(unittest.TestCase):
    def start(self, tag, servers_extra):
        t = Topology(tag, "--natc", "cone", "--natd", "cone")
        self.addCleanup(t.close)
        srv = t.start("srv", ["servers.py", "--master", MASTERS, "--p2p", base.P2P, "--timeout", "600",
                              "--check-host", CHECK] + servers_extra)
        dev = t.start("dev", ["devpeer.py", "--uid", UID, "--master", "203.0.113.10", "--bind", "198.51.100.66",
                              "--port", "32800", "--period", "0.5", "--timeout", "600"])
        self.assertIsNotNone(base.wait_event(dev, lambda e: e.get("event") == "registered", 20))
        base.sh("block-udp", t.name + "-natc")
        return t, srv, dev

    def probe(self, t, env, *args, timeout=600, masters=CLIENT_MASTERS):
        e = dict(os.environ)
        e.update(env)
        return subprocess.run(t.ns("cli") + [base.PROBE, "connect", masters, UID] + list(args),
                              capture_output=True, text=True, timeout=timeout, env=e)

    def test_five_named_masters_are_each_dialled_on_their_port(self):
        t, srv, _ = self.start("n", ["--tcp"])
        # More than four masters: the probe gives none and the client resolves a name for all five.
        r = self.probe(t, {"OVC_CHECK_HOSTS": CHECK}, "1", "0", masters=MASTERS)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("PATH 3", r.stdout)
        want = {(m, p) for m, p in zip(MASTERS.split(","), (21047, 8080, 80, 443, 8000))}
        seen = set()
        end = time.monotonic() + 10
        while not want <= seen and time.monotonic() < end:
            ev = base.wait_event(srv, lambda e: e.get("ev") == "tcp_accept" and e.get("server") == "master", 1)
            if ev:
                seen.add(tuple(ev["local"]))
        self.assertEqual(want - seen, set(), seen)
        self.assertEqual(seen - want, set(), "a master dialled on another master's port")

    def test_blocked_udp_goes_through_the_tcp_relay(self):
        t, srv, dev = self.start("r", ["--tcp"])
        r = self.probe(t, {"OVC_CHECK_HOSTS": CHECK}, "1", str(base.MESSAGES))
        out = r.stdout
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("PATH 3", out)  # the TCP relay
        conns = [l.split() for l in out.splitlines() if l.startswith("CONNECT ")]
        self.assertEqual(int(conns[0][2]), 1, out)
        self.assertIn("SENT %d" % base.MESSAGES, out)
        sys.stderr.write("\n%s\n" % [l for l in out.splitlines() if l.startswith(("CONNECT", "SENT"))])
        dev.stdin.write("stats\n")
        dev.stdin.flush()
        st = base.wait_event(dev, lambda e: e.get("event") == "stats", 10)
        self.assertIsNotNone(st)
        self.assertEqual(st["rel_delivered"].get("0"), base.MESSAGES, st)
        self.assertTrue(st["rel_order_ok"], st)
        # The relay was set up over TCP; nothing the client sent over UDP reached the servers.
        self.assertIsNotNone(base.wait_event(srv, lambda e: e.get("ev") == "tcp_request" and e.get("type") == 0x0209, 5))
        srv.stdin.write("stats\n")
        srv.stdin.flush()

    def test_no_permission_over_tcp_ends_with_40(self):
        t, srv, _ = self.start("p", ["--tcp"])
        # The device has registered; from now on the masters refuse every query.
        srv.stdin.write("mode no-permission\n")
        srv.stdin.flush()
        self.assertIsNotNone(base.wait_event(srv, lambda e: e.get("ev") == "mode", 5))
        start = time.monotonic()
        r = self.probe(t, {"OVC_CHECK_HOSTS": CHECK}, "1", "0", masters=MASTERS, timeout=120)
        self.assertIn("CONNECT -40 ", r.stdout, r.stdout + r.stderr)
        self.assertLess(time.monotonic() - start, 30)  # not the device query's minute
        self.assertIsNotNone(base.wait_event(srv, lambda e: e.get("ev") == "tcp_query", 5))

    def test_blocked_udp_reaches_an_sdk_device_through_the_tcp_relay(self):
        t = SdkDeviceTopology("r", "--natc", "cone", "--natd", "cone")
        self.addCleanup(t.close)
        srv = t.start("srv", ["servers.py", "--master", MASTERS, "--p2p", base.P2P, "--timeout", "900",
                              "--check-host", CHECK, "--tcp"])
        dev = subprocess.Popen(t.ns("dev") + [base.PROBE, "device", "203.0.113.10", UID, "600"],
                               stdout=subprocess.PIPE, text=True)
        t.procs.append(dev)
        self.assertEqual(dev.stdout.readline().strip(), "LOGIN 0")
        base.sh("block-udp", t.name + "-natc")
        r = self.probe(t, {"OVC_CHECK_HOSTS": CHECK}, "1", str(base.MESSAGES))
        out = r.stdout
        self.assertEqual(r.returncode, 0, out + r.stderr)
        self.assertIn("PATH 3", out)  # the TCP relay
        conns = [l.split() for l in out.splitlines() if l.startswith("CONNECT ")]
        self.assertEqual(int(conns[0][2]), 1, out)
        self.assertIn("SENT %d" % base.MESSAGES, out)
        # The device's session is a relayed one and read every message once, in order.
        line = dev.stdout.readline().split()
        n = str(base.MESSAGES)
        self.assertEqual(line[:1] + line[2:], ["SESSION", "1", "RECV", n, "INORDER", n], line)
        self.assertIsNotNone(base.wait_event(srv, lambda e: e.get("ev") == "tcp_request" and e.get("type") == 0x0209, 5))

    def sdk_device_in_tcp_mode(self, tag, block_client, want_path, later_plain=False):
        t = DevTcpTopology(tag, "--natc", "cone", "--natd", "cone")
        self.addCleanup(t.close)
        srv = t.start("srv", ["servers.py", "--master", MASTERS, "--p2p", base.P2P, "--timeout", "900",
                              "--check-host", CHECK, "--tcp"])
        # UDP dropped at the device's NAT before it logs in: it logs in over TCP.
        base.sh("block-udp", t.name + "-natd")
        env = dict(os.environ, OVC_PROBE_SESSION_PATH="1")
        # Room for a third session: the device stays logged in while the stream is looked at.
        dev = subprocess.Popen(t.ns("dev") + [base.PROBE, "device", "203.0.113.10", UID, "600", "3"],
                               stdout=subprocess.PIPE, text=True, env=env)
        t.procs.append(dev)
        self.assertEqual(dev.stdout.readline().strip(), "LOGIN 0")
        reg = base.wait_event(srv, lambda e: e.get("ev") == "register" and e.get("uid") == UID, 10)
        self.assertIsNotNone(reg)
        self.assertEqual(reg["nat"], 10, reg)  # the device's NAT type in TCP mode
        stream = reg["frm"]
        if block_client:
            base.sh("block-udp", t.name + "-natc")
        later = max(1, base.MESSAGES // 50)
        env = {"OVC_CHECK_HOSTS": CHECK, "OVC_PROBE_LATER_MESSAGES": str(later)}
        if later_plain:
            env["OVC_PROBE_LATER_PLAIN"] = "1"
        r = self.probe(t, env, "2", str(base.MESSAGES))
        out = r.stdout
        self.assertEqual(r.returncode, 0, out + r.stderr)
        conns = [l.split() for l in out.splitlines() if l.startswith("CONNECT ")]
        self.assertEqual(len(conns), 2, out)
        for c in conns:
            self.assertEqual(int(c[2]), 1, out)  # relayed
        self.assertEqual([l for l in out.splitlines() if l.startswith("PATH ")], ["PATH %d" % want_path] * 2, out)
        self.assertIn("SENT %d " % base.MESSAGES, out)
        self.assertIn(("WROTE %d " if later_plain else "SENT %d ") % later, out)
        # Each session was the TCP relay's on the device's side, and read in order.
        for n in (base.MESSAGES, later):
            line = dev.stdout.readline().split()
            self.assertEqual(line[:1] + line[2:], ["SESSION", "1", "RECV", str(n), "INORDER", str(n), "PATH", "3"], line)
        events = drain(srv)
        # The client's announcement was answered on the device's stream, and only there.
        answers = [e for e in events if e.get("ev") == "announce_answer"]
        self.assertTrue(answers, events)
        for a in answers:
            self.assertEqual((a["tcp"], a["frm"], a["result"], a["size"]), (True, stream, 0, 32), a)
        # The device's confirmations, if any, came on its stream too.
        for c in events:
            if c.get("ev") == "relay_confirm" and c.get("route") == 0x14:
                self.assertEqual((c["tcp"], c["frm"]), (True, stream), c)
        # Closing the sessions left the login as it was: its stream was never closed or replaced.
        self.assertFalse([e for e in events if e.get("ev") == "tcp_close" and e.get("frm") == stream], events)
        self.assertFalse([e for e in events if e.get("ev") == "register" and e.get("frm") != stream], events)
        self.assertIsNone(dev.poll())
        dev.kill()
        sys.stderr.write("\n%s\n" % [l for l in out.splitlines() if l.startswith(("CONNECT", "PATH", "SENT", "WROTE"))])
        return events

    def test_sdk_device_in_tcp_mode_through_the_tcp_relay(self):
        # The second session carries plain messages: every one that went out arrives, in order.
        # (A write that finds the stream full sends nothing, as on UDP; the probe writes it again.)
        events = self.sdk_device_in_tcp_mode("r", True, 3, later_plain=True)
        self.assertTrue([e for e in events if e.get("ev") == "tcp_request" and e.get("type") == 0x0209])

    def test_sdk_device_in_tcp_mode_with_the_clients_udp_open(self):
        events = self.sdk_device_in_tcp_mode("u", False, 2)
        # Nothing was punched: no P2P request reached the servers.
        self.assertFalse([e for e in events if e.get("ev") == "p2p_request"], events)

    def test_silent_masters_tell_whether_the_internet_is_up(self):
        for hosts, want in ((CHECK, -60), (DEAD_CHECK, -41)):
            with self.subTest(hosts=hosts):
                t, srv, _ = self.start("e" + str(-want), [])
                r = self.probe(t, {"OVC_CHECK_HOSTS": hosts, "OVC_SERVER_WAIT_SCALE": "5"}, "1", "0", timeout=120)
                self.assertIn("CONNECT %d " % want, r.stdout, r.stdout + r.stderr)
                if want == -60:
                    self.assertIsNotNone(base.wait_event(srv, lambda e: e.get("ev") == "check", 5))
                t.close()


@unittest.skipUnless(base.usable() and os.environ.get("OVC_TCP_BENCH"), "figures only on request")
class TcpBench(TcpNetns):
    def test_figures(self):
        t, _, _ = self.start("b", ["--tcp"])
        r = self.probe(t, {}, "20", "0")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        print("\nTCP relay (block-udp): %s" % [l for l in r.stdout.splitlines() if l.startswith("MEDIAN")][0])

    def test_figures_sdk_device_in_tcp_mode(self):
        for tag, block_client in (("bt", True), ("bu", False)):
            t = DevTcpTopology(tag, "--natc", "cone", "--natd", "cone")
            try:
                t.start("srv", ["servers.py", "--master", MASTERS, "--p2p", base.P2P, "--timeout", "900",
                                "--check-host", CHECK, "--tcp"])
                base.sh("block-udp", t.name + "-natd")
                dev = subprocess.Popen(t.ns("dev") + [base.PROBE, "device", "203.0.113.10", UID, "600", "21"],
                                       stdout=subprocess.PIPE, text=True)
                t.procs.append(dev)
                self.assertEqual(dev.stdout.readline().strip(), "LOGIN 0")
                if block_client:
                    base.sh("block-udp", t.name + "-natc")
                r = self.probe(t, {"OVC_CHECK_HOSTS": CHECK}, "20", "0")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                dev.kill()
                print("\nSDK device in TCP mode, %s: %s" % ("TCP relay" if block_client else "UDP relay",
                      [l for l in r.stdout.splitlines() if l.startswith("MEDIAN")][0]))
            finally:
                t.close()

    test_blocked_udp_goes_through_the_tcp_relay = None
    test_blocked_udp_reaches_an_sdk_device_through_the_tcp_relay = None
    test_silent_masters_tell_whether_the_internet_is_up = None
    test_five_named_masters_are_each_dialled_on_their_port = None
    test_no_permission_over_tcp_ends_with_40 = None
    test_sdk_device_in_tcp_mode_through_the_tcp_relay = None
    test_sdk_device_in_tcp_mode_with_the_clients_udp_open = None


if __name__ == "__main__":
    unittest.main()
