"""Peer connections in p2pnet.sh namespaces: the client (vvconn_probe) connects by device ID
through the server simulator to a device (a second vvconn_probe, or devpeer.py), behind each
kind of NAT. Every case carries frames of 1 byte .. 64 KiB both ways (SHA-256 compared).

Needs root; clients run at a time scale of 10 (setup waits of 1 s become 100 ms).
"""
import json
import os
import struct
import subprocess
import time
import sys
import tempfile
import unittest

from test_registration import SH, SERVER, Lines, sh  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.environ.get("VVCONN_PROBE", "")
DEVPEER = os.path.join(HERE, "devpeer.py")
SCALE = 10
SERVERS = ["203.0.113.10", "203.0.113.11", "203.0.113.12"]
RELAY = "203.0.113.20:7100"


def key(k, pred=lambda v: True):
    return lambda v: isinstance(v, dict) and k in v and pred(v[k])


class ConnBase(unittest.TestCase):
    def setUp(self):
        self.name = "vc%d" % os.getpid()
        self.tmp = tempfile.mkdtemp(prefix="vvconn-")
        self.procs = []

    def tearDown(self):
        self.stop()

    def stop(self):
        for p in self.procs:
            p.close()
        self.procs = []
        sh("destroy", self.name, check=False)

    def server(self, **cfg):
        cfg.setdefault("addrs", SERVERS)
        cfg.setdefault("relay", RELAY)
        cfg.setdefault("spoof", "203.0.113.29")
        cfg["log"] = os.path.join(self.tmp, "server.jsonl")
        s = Lines(["ip", "netns", "exec", self.name + "-srv", sys.executable, SERVER, json.dumps(cfg)])
        self.procs.append(s)
        self.assertEqual(s.wait_for(lambda v: v == "READY", 30), "READY")
        return s

    def probe(self, side, uuid, *args):
        p = Lines(["ip", "netns", "exec", "%s-%s" % (self.name, side), PROBE, "--server", SERVERS[0],
                   "--scale", str(SCALE), "--uuid", uuid,
                   "--log", os.path.join(self.tmp, "%s.log" % uuid), *args])
        self.procs.append(p)
        self.assertIsNotNone(p.wait_for(key("status", lambda s: s == 1), 60), p.all)
        return p

    def devpeer(self, side, uuid, *args):
        p = Lines(["ip", "netns", "exec", "%s-%s" % (self.name, side), sys.executable, DEVPEER,
                   "--server", SERVERS[0] + ":7000", "--uuid", uuid, *args])
        self.procs.append(p)
        self.assertIsNotNone(p.wait_for(key("status", lambda s: s == 1), 60), p.all)
        return p

    def topology(self, natc, natd, *extra):
        sh("create", self.name, "--natc", natc, "--natd", natd, *extra)

    def connect(self, cli, dev_id="DEV1", pw="", seconds=60):
        cli.send("connect %s %s" % (dev_id, pw))
        r = cli.wait_for(key("connect"), seconds)
        self.assertIsNotNone(r, cli.all)
        return r

    def frames(self, cli):
        cli.send("frames")
        r = cli.wait_for(key("frames"), 120)
        self.assertIsNotNone(r, cli.all)
        self.assertGreater(r["frames"], 0, r)
        self.assertEqual(r["back"], r["sent"], r)



@unittest.skipUnless(os.geteuid() == 0 and PROBE, "needs root and the probe program")
class ConnTest(ConnBase):
    # NAT of the client, NAT of the device, p2pnet.sh extras, destination type, relayed
    CASES = [
        ("lan", "restricted", "restricted", ["--lan"], 1, 0),
        ("cone", "cone", "cone", [], 2, 0),
        ("restricted-cone", "restricted", "cone", [], 2, 0),
        # Both port-restricted: hellos that cross leave a conntrack entry on each NAT that
        # makes its own later mapping pick another port, so the path is direct or relayed
        # depending on which hello came first; either must carry the frames.
        ("restricted", "restricted", "restricted", [], None, None),
        ("symmetric", "symmetric", "symmetric", [], 3, 1),
        ("block-direct", "cone", "cone", ["block-direct"], 3, 1),
    ]

    def run_case(self, name, natc, natd, extra, dest, relayed, device, carrier=None):
        self.topology(natc, natd, *[e for e in extra if e.startswith("--")])
        if "block-direct" in extra:
            sh("block-direct", self.name)
        self.server()
        dev = device("dev", "DEV1", "--echo", "1")
        cli = self.probe("cli", "CLI1")
        r = self.connect(cli)
        self.assertGreater(r["connect"], 0, (name, cli.all, dev.all))
        if dest is not None:
            self.assertEqual((r["dest"], r["relayed"]), (dest, relayed), (name, r))
        else:
            self.assertIn((r["dest"], r["relayed"]), [(2, 0), (3, 1)], (name, r))
        self.frames(cli)
        if carrier:
            ev = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "connect", 10)
            if ev is None:
                ev = next((v for v in dev.all if isinstance(v, dict) and v.get("event") == "connect"), None)
            self.assertIsNotNone(ev, dev.all)
            self.assertEqual(ev["carrier"], carrier, ev)

    def test_scenarios_python_device(self):
        # Version 35: packet mode with acknowledgements, fragments 2 and 5 of every packet
        # lost once on the way in, so that each packet needs a resend.
        only = os.environ.get("VVCONN_ONLY")
        for case in [c for c in self.CASES if not only or c[0] == only]:
            with self.subTest(case=case[0]):
                try:
                    self.run_case(*case, device=lambda side, uuid, *a: self.devpeer(
                        side, uuid, "--version", "35", "--drop-frag", "2,5"), carrier="packets")
                finally:
                    self.stop()

    def test_scenarios_python_vdt_device(self):
        # A current device (version 118): the frames ride on vdt with the 8-byte frame head.
        only = os.environ.get("VVCONN_ONLY")
        for case in [c for c in self.CASES if not only or c[0] == only]:
            with self.subTest(case=case[0]):
                try:
                    self.run_case(*case, device=lambda side, uuid, *a: self.devpeer(
                        side, uuid, "--version", "118"), carrier="vdt")
                finally:
                    self.stop()

    def test_connect_close_repeated(self):
        # Records are released and reused; every connect of the series succeeds (a released
        # record's thread once closed the sockets of the connect that had just taken it).
        self.topology("cone", "cone")
        self.server()
        self.probe("dev", "DEV1", "--echo", "1")
        cli = self.probe("cli", "CLI1")
        for i in range(20):
            r = self.connect(cli)
            self.assertGreater(r["connect"], 0, (i, cli.all[-6:]))
            cli.send("close")
            self.assertIsNotNone(cli.wait_for(key("closed"), 10))

    def test_twenty_connections_at_once(self):
        self.topology("cone", "cone")
        self.server()
        self.probe("dev", "DEV1", "--echo", "1")
        cli = self.probe("cli", "CLI1")
        cli.send("multi DEV1 20")
        r = cli.wait_for(key("multi"), 240)
        self.assertEqual(r, {"multi": 20, "of": 20}, cli.all)

    def test_scenarios_cpp_device(self):
        only = os.environ.get("VVCONN_ONLY")
        for case in [c for c in self.CASES if not only or c[0] == only]:
            with self.subTest(case=case[0]):
                try:
                    self.run_case(*case, device=self.probe)
                finally:
                    self.stop()


@unittest.skipUnless(os.geteuid() == 0 and PROBE, "needs root and the probe program")
class Ipv6FirstTest(ConnBase):
    def test_hello_to_ipv6_goes_first_and_fixes_the_path(self):
        # Client and device share one namespace behind a port-keeping cone NAT; the server
        # gives each the other's ::1 at the observed port, which is its own port there.
        self.topology("cone", "cone")
        self.server(mapped6="::1")
        self.probe("cli", "DEV1", "--echo", "1")
        cli = self.probe("cli", "CLI1")
        r = self.connect(cli)
        self.assertGreater(r["connect"], 0, cli.all)
        self.assertEqual((r["dest"], r["relayed"], r["ip6"]), (2, 0, "::1"), r)
        self.frames(cli)
        with open(os.path.join(self.tmp, "CLI1.log"), errors="replace") as f:
            hellos = [ln for ln in f if "Send hello message--->" in ln]
        self.assertTrue(hellos, "no hello logged")
        # The first two waves go to the IPv6 address only.
        self.assertIn("---> ::1:", hellos[0])
        early = [h for h in hellos if "snum:0 " in h or "snum:1 " in h]
        self.assertTrue(all("---> ::1:" in h for h in early), early)


@unittest.skipUnless(os.geteuid() == 0 and PROBE, "needs root and the probe program")
class ConnTypeTest(ConnBase):
    """Socket hand-over, plain datagrams and the peer login, each against a real device."""

    def device_connected(self, dev):
        # Plain datagrams are not resent: send once the device has fixed its side of the path.
        ev = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "connect", 30)
        self.assertIsNotNone(ev, dev.all)

    def test_connect_ex_hands_the_path_socket_over(self):
        # Topology extras, the peer address the socket talks to.
        for extra, peer_ip in [([], "203.0.113.65"), (["block-direct"], RELAY.split(":")[0])]:
            with self.subTest(extra=extra):
                try:
                    self.topology("cone", "cone")
                    if extra:
                        sh("block-direct", self.name)
                    self.server()
                    dev = self.probe("dev", "DEV1", "--onsocket", "1")
                    cli = self.probe("cli", "CLI1")
                    cli.send("connect_ex DEV1")
                    r = cli.wait_for(key("connect_ex"), 60)
                    self.assertIsNotNone(r, cli.all)
                    self.assertGreater(r["connect_ex"], 0, (cli.all, dev.all))
                    self.assertEqual(r["ip"], peer_ip, r)
                    # Pings sent on the taken socket come back from the device's taken socket.
                    self.assertEqual(r["echoed"], 3, r)
                    ev = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") in ("socket", "connect"), 10)
                    if ev is None:
                        ev = next((v for v in dev.all if isinstance(v, dict) and v.get("event") == "socket"), None)
                    self.assertEqual((ev or {}).get("event"), "socket", dev.all)
                    self.assertGreater(ev["sock"], 0, ev)
                finally:
                    self.stop()

    def test_plain_datagram_connection_carries_data_messages(self):
        for kind in ("cpp", "python"):
            with self.subTest(device=kind):
                try:
                    self.topology("cone", "cone")
                    self.server()
                    if kind == "cpp":
                        dev = self.probe("dev", "DEV1", "--echo", "1")
                    else:
                        dev = self.devpeer("dev", "DEV1", "--version", "118")
                    cli = self.probe("cli", "CLI1")
                    cli.send("novdt DEV1")
                    r = cli.wait_for(key("connect"), 60)
                    self.assertGreater(r["connect"], 0, cli.all)
                    self.device_connected(dev)
                    self.assertEqual((r["dest"], r["vdt"]), (2, 0), r)
                    cli.send("msgs")
                    m = cli.wait_for(key("msgs"), 90)
                    self.assertIsNotNone(m, cli.all)
                    self.assertGreater(m["msgs"], 0, m)
                    self.assertEqual(m["back"], m["sent"], m)
                    self.assertEqual(m["over"], -2, m)  # above the 1400-byte limit
                finally:
                    self.stop()

    def test_peer_login_right_and_wrong(self):
        self.topology("cone", "cone")
        self.server()
        dev = self.probe("dev", "DEV1", "--login", "admin:secret")
        cli = self.probe("cli", "CLI1")
        cli.send("novdt DEV1")
        self.assertGreater(cli.wait_for(key("connect"), 60)["connect"], 0, cli.all)
        self.device_connected(dev)
        for user, pw, ret in [("admin", "secret", 1), ("admin", "wrong", -1), ("guest", "secret", -1)]:
            cli.send("login %s %s" % (user, pw))
            # The answer's callback may print before the request's own line: take both in any order.
            sent = got = None
            while sent is None or got is None:
                v = cli.wait_for(lambda v: isinstance(v, dict) and ("login_sent" in v or v.get("event") == "login"), 30)
                self.assertIsNotNone(v, cli.all)
                if "login_sent" in v:
                    sent = v
                else:
                    got = v
            self.assertGreater(sent["login_sent"], 0, cli.all)
            self.assertEqual(got["ret"], ret, (user, pw, got))
            req = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "login_request", 10)
            self.assertEqual(req["ret"], ret, req)


RELAY_PROBE = r"""
import json, os, socket, struct, sys, time
sys.path.insert(0, %(sim)r)
from kvsim.safety import check_address
relay = (%(ip)r, %(port)d)
check_address(relay[0], "send to")
MAGIC = 0x2012

def sock():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.settimeout(2.0)
    return s

def register(s, own, peer):
    d = bytearray(212)
    d[0:4] = struct.pack("<HH", MAGIC, 3001)
    d[4:4 + len(own[0])] = own[0]
    struct.pack_into("<I", d, 104, own[1])
    d[108:108 + len(peer[0])] = peer[0]
    struct.pack_into("<I", d, 208, peer[1])
    s.sendto(bytes(d), relay)
    return struct.unpack_from("<H", s.recv(64), 2)[0]

def passes(a, b, tag):
    a.sendto(struct.pack("<HH", MAGIC, 2003) + tag, relay)
    b.settimeout(1.0)
    try:
        while True:
            if b.recv(2048).endswith(tag):
                return True
    except socket.timeout:
        return False

def pair():
    a, b = sock(), sock()
    ok = register(a, (b"A", 1), (b"B", 2)) == 3002 and register(b, (b"B", 2), (b"A", 1)) == 3002
    return a, b, ok

out = {}
a, b, out["registered"] = pair()
out["fresh"] = passes(a, b, b"x1")
# Traffic in one direction keeps the pair for longer than the idle time.
t_end = time.monotonic() + 2.5 * %(idle)s
n = 0
while time.monotonic() < t_end:
    n += passes(a, b, b"k%%d" %% n)
    time.sleep(0.2)
out["kept"] = passes(b, a, b"back")
time.sleep(%(idle)s + 1.0)
out["after_idle"] = passes(a, b, b"x2") or passes(b, a, b"x3")
a, b, _ = pair()
out["again"] = passes(a, b, b"x4")
a.sendto(struct.pack("<HH", MAGIC, 3003) + bytes(208), relay)
time.sleep(0.2)
out["after_release"] = passes(a, b, b"x5")
print(json.dumps(out))
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class RelayExpiryTest(ConnBase):
    def test_pair_released_after_idle_time_and_by_3003(self):
        self.topology("cone", "cone")
        idle = 1
        self.server(relay_idle=idle)
        rip, rport = RELAY.rsplit(":", 1)
        code = RELAY_PROBE % {"sim": os.path.join(HERE, ".."), "ip": rip, "port": int(rport), "idle": idle}
        r = subprocess.run(["ip", "netns", "exec", self.name + "-cli", sys.executable, "-c", code],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"registered": True, "fresh": True, "kept": True,
                                                "after_idle": False, "again": True,
                                                "after_release": False}, r.stdout)
        with open(os.path.join(self.tmp, "server.jsonl")) as f:
            self.assertTrue(any('"relay-expire"' in ln for ln in f))


class ReasonBase(ConnBase):

    CONN_SCALE = "10"

    def client(self, *extra):
        return self.probe("cli", "CLI1", "--conn-scale", self.CONN_SCALE, "--reconnect", "0", *extra)

    def reason(self, cli, dev_id="DEV1", pw="", expect_connect=False, seconds=60):
        r = self.connect(cli, dev_id, pw, seconds)
        if expect_connect:
            self.assertGreater(r["connect"], 0, cli.all)
            return r
        self.assertEqual(r["connect"], 0, cli.all)
        d = [v for v in cli.all if isinstance(v, dict) and v.get("event") == "disconnect"]
        self.assertEqual(len(d), 1, cli.all)
        return d[0]["reason"]

    def wait_disconnect(self, cli, seconds=60):
        d = cli.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "disconnect", seconds)
        self.assertIsNotNone(d, cli.all)
        return d["reason"]

    def setUp(self):
        super().setUp()
        self.topology("cone", "cone")

    def no_hello_reply(self):
        self.server()
        self.devpeer("dev", "DEV1", "--mode", "nohello")
        self.assertEqual(self.reason(self.client()), 3)


@unittest.skipUnless(os.geteuid() == 0 and PROBE, "needs root and the probe program")
class ReasonTest(ReasonBase):
    """Each OnDisconnect reason from a scripted case; connection waits run 10 times faster."""

    def test_server_silent_6(self):
        self.server(faults={"1004": "drop"})
        self.devpeer("dev", "DEV1")
        self.assertEqual(self.reason(self.client()), 6)

    def test_offline_1(self):
        self.server()
        self.assertEqual(self.reason(self.client(), "NOBODY"), 1)

    def test_peer_silent_7(self):
        self.server()
        self.devpeer("dev", "DEV1", "--mode", "silent")
        self.assertEqual(self.reason(self.client()), 7)

    def test_wrong_password_8(self):
        self.server()
        self.probe("dev", "DEV1", "--passwd", "right")
        self.assertEqual(self.reason(self.client(), pw="wrong"), 8)

    def test_incoming_switch_refuses_then_allows(self):
        srv = self.server()
        self.probe("dev", "DEV1", "--echo", "1")
        cli = self.client()
        srv.send(json.dumps({"incoming": ["DEV1", 0]}))
        self.assertEqual(srv.wait_for(lambda v: v == "OK", 10), "OK")
        time.sleep(0.5)
        self.assertEqual(self.reason(cli), 8)
        srv.send(json.dumps({"incoming": ["DEV1", 1]}))
        self.assertEqual(srv.wait_for(lambda v: v == "OK", 10), "OK")
        time.sleep(0.5)
        self.assertGreater(self.connect(cli)["connect"], 0, cli.all)

    def test_right_password_connects(self):
        self.server()
        self.probe("dev", "DEV1", "--passwd", "right", "--echo", "1")
        self.reason(self.client(), pw="right", expect_connect=True)

    def test_no_ipv4_socket_5(self):
        # A one-port range whose port the process already holds: no draw gets a socket.
        self.server()
        self.probe("dev", "DEV1")
        self.assertEqual(self.reason(self.client("--port-range", "20000:20000", "--occupy", "20000")), 5)

    def test_vdt_failed_5(self):
        self.server()
        self.probe("dev", "DEV1")
        self.assertEqual(self.reason(self.client("--vdt-sndbuf", "1")), 5)

    def test_peer_close_4(self):
        self.server()
        dev = self.devpeer("dev", "DEV1")
        cli = self.client()
        self.reason(cli, expect_connect=True)
        self.assertIsNotNone(dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "connect", 30))
        dev.send(json.dumps({"close": 1}))
        self.assertEqual(self.wait_disconnect(cli), 4)

    def test_heartbeats_lost_2(self):
        self.server()
        dev = self.devpeer("dev", "DEV1")
        cli = self.client()
        self.reason(cli, expect_connect=True)
        dev.send(json.dumps({"mode": "mute"}))
        self.assertEqual(self.wait_disconnect(cli), 2)

    def test_first_send_after_connect(self):
        # The connect returns once vdt exists: a send at once never finds the path without it.
        self.server()
        self.probe("dev", "DEV1", "--echo", "1")
        for _ in range(3):
            cli = self.client("--first-send", "1")
            r = self.reason(cli, expect_connect=True)
            self.assertEqual(r["first_send"], 1, r)
            cli.send("close")
            cli.close()
            self.procs.remove(cli)

    def test_no_hello_reply_3(self):
        self.no_hello_reply()

    def spoof(self, srv, to, d):
        srv.send(json.dumps({"spoof": {"to": to, "hex": bytes(d).hex()}}))
        self.assertEqual(srv.wait_for(lambda v: v == "OK", 10), "OK")

    def test_spoofed_answer_and_replies_change_nothing(self):
        # A third address forges the server's answer (naming itself as the device) and hello
        # replies with the right ids: the client keeps punching its real peer and gives up.
        srv = self.server()
        dev = self.devpeer("dev", "DEV1", "--mode", "nohello")
        cli = self.client()
        cli.send("connect DEV1 ")
        req = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "request", 30)
        self.assertIsNotNone(req, dev.all)
        answer = bytearray(588)
        struct.pack_into("<HHI", answer, 0, 0x2012, 1004, req["msgid"])
        answer[8:12] = b"DEV1"
        answer[108:112] = b"CLI1"
        answer[208:220] = b"203.0.113.29"
        struct.pack_into("<HH", answer, 224, 7000, 7000)
        struct.pack_into("<I", answer, 328, req["peer_msgid"])
        struct.pack_into("<I", answer, 356, 118)
        reply = bytearray(184)
        struct.pack_into("<HHI", reply, 0, 0x2012, 2001, req["msgid"])
        reply[8:12] = b"DEV1"
        struct.pack_into("<IIII", reply, 108, 0, 118, 0, 2)
        for _ in range(5):
            self.spoof(srv, req["peer_addr"], answer)
            self.spoof(srv, req["peer_addr"], reply)
        r = cli.wait_for(key("connect"), 60)
        self.assertEqual(r["connect"], 0, cli.all)
        d = [v for v in cli.all if isinstance(v, dict) and v.get("event") == "disconnect"]
        self.assertEqual([x["reason"] for x in d], [3], cli.all)

    def test_spoofed_heartbeats_do_not_keep_a_dead_path(self):
        srv = self.server()
        dev = self.devpeer("dev", "DEV1")
        cli = self.client()
        cli.send("connect DEV1 ")
        req = dev.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "request", 30)
        self.assertGreater(cli.wait_for(key("connect"), 60)["connect"], 0, cli.all)
        dev.send(json.dumps({"mode": "mute"}))
        hb = struct.pack("<HHIII", 0x2012, 2002, 0, 35, 1) + bytes(8)
        # Forged heartbeats every 50 ms for longer than the client's four-heartbeat limit.
        # The client must give up while they keep coming (four heartbeats of 0.5 s: about 2 s).
        t_end = time.monotonic() + 6.0
        gone = None
        while gone is None and time.monotonic() < t_end:
            self.spoof(srv, req["peer_addr"], hb)
            gone = cli.wait_for(lambda v: isinstance(v, dict) and v.get("event") == "disconnect", 0.05)
        self.assertIsNotNone(gone, cli.all)
        self.assertEqual(gone["reason"], 2)


@unittest.skipUnless(os.geteuid() == 0 and PROBE and os.environ.get("VV_SLOW") == "1",
                     "needs root, the probe program and VV_SLOW=1")
class RealTimeHelloFailedSlow(ReasonBase):
    """Reason 3 in real time: 21 hello waves 500 ms apart."""

    CONN_SCALE = "1"

    def test_no_hello_reply_3(self):
        import time
        t0 = time.monotonic()
        self.no_hello_reply()
        self.assertGreater(time.monotonic() - t0, 10.0)


def load_tests(loader, tests, pattern):
    # The real-time class runs only its own case.
    suite = unittest.TestSuite()
    for cls in (ConnTest, Ipv6FirstTest, ConnTypeTest, RelayExpiryTest, ReasonTest):
        suite.addTests(loader.loadTestsFromTestCase(cls))
    suite.addTest(RealTimeHelloFailedSlow("test_no_hello_reply_3"))
    return suite


if __name__ == "__main__":
    unittest.main()
