"""Self-test of the servers' TCP side (srv_tcp.py) on loopback: the stream framing as a byte table,
and servers.py --tcp answering a device query and a pre-check written in pieces on a TCP
connection, plus the check host that accepts and closes; a device registered on a stream is
announced there and bridged by the relay to a client over UDP; stalled streams are not read."""
import json
import os
import socket
import struct
import subprocess
import sys
import unittest

import codec
import srv_tcp

HERE = os.path.dirname(os.path.abspath(__file__))
ADDR = "127.0.%d.43" % (os.getpid() % 200 + 20)
UID = b"TCPSELFTESTDEVICE001"
PORTS = "21047,18180,18181,18543,18100"


def msg(mtype, body, route=0):
    return codec.encode(codec.pack_head(length=len(body), type=mtype, route=route) + body)


A = msg(0x0211, UID)
B = msg(0x0212, b"")
LONG = codec.encode(codec.pack_head(length=1600, type=0x0211) + bytes(1600))[:40]


class Framing(unittest.TestCase):
    def test_table(self):
        # (stream, types taken, bytes left)
        cases = [
            (b"", [], 0),
            (A[:15], [], 15),                      # not even a head
            (A[:16], [], 16),                      # a head, no body yet
            (A[:-1], [], len(A) - 1),              # one body byte missing
            (A, [0x0211], 0),
            (A + B, [0x0211, 0x0212], 0),
            (A + B[:3], [0x0211], 3),
            (b"\x00" * 3 + A, [0x0211], 0),        # leading garbage skipped a byte at a time
            (LONG, [], 0),                         # a head whose length no datagram can have
        ]
        for wire, types, left in cases:
            with self.subTest(wire=wire[:20].hex()):
                frames, rest = srv_tcp.split_frames(bytearray(wire))
                self.assertEqual([h["type"] for h, _ in frames], types)
                self.assertLessEqual(len(rest), max(left, 15))
                if left:
                    self.assertEqual(len(rest), left)

    def test_any_cut(self):
        wire = A + B
        for cut in range(len(wire) + 1):
            f1, rest = srv_tcp.split_frames(bytearray(wire[:cut]))
            f2, rest = srv_tcp.split_frames(rest + wire[cut:])
            self.assertEqual([h["type"] for h, _ in f1 + f2], [0x0211, 0x0212])
            self.assertEqual(len(rest), 0)


class ServersOverTcp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = subprocess.Popen([sys.executable, os.path.join(HERE, "servers.py"), "--master", ADDR,
                                  "--p2p", ADDR + ":0," + ADDR + ":0", "--timeout", "60", "--tcp",
                                  "--tcp-ports", PORTS, "--check-host", ADDR + ":18190"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=HERE)
        assert cls.p.stdout.readline().startswith("PORT 10240")
        cls.udp_ports = [int(a.rsplit(":", 1)[1]) for a in json.loads(cls.p.stdout.readline())["p2p"]]

    @classmethod
    def tearDownClass(cls):
        cls.p.stdin.close()
        cls.p.wait(timeout=5)

    def conn(self, port):
        c = socket.create_connection((ADDR, port), timeout=3)
        self.addCleanup(c.close)
        return c

    def read_one(self, c):
        buf = bytearray()
        while True:
            frames, buf = srv_tcp.split_frames(buf)
            if frames:
                return frames[0]
            data = c.recv(4096)
            self.assertTrue(data, "closed")
            buf += data

    def test_query_in_pieces_gets_the_server_list(self):
        c = self.conn(21047)
        q = msg(0x1007, UID + bytes(16) + bytes([6, 0]), 0x18)
        c.sendall(b"\x00\x00" + q[:5])   # garbage, then the query in two writes
        c.sendall(q[5:])
        head, body = self.read_one(c)
        self.assertEqual(head["type"], 0x1008)
        self.assertEqual(body[:20], UID)
        n = struct.unpack_from("<H", body, 54)[0]
        self.assertEqual(n, 3)

    def test_precheck_on_a_p2p_port_of_the_list(self):
        # The P2P servers take every port of the list; an unknown device gets 0x0227.
        c = self.conn(18543)
        c.sendall(msg(0x0211, UID))
        head, body = self.read_one(c)
        self.assertEqual(head["type"], 0x0227)
        self.assertEqual(body[:20], UID)

    def test_device_on_a_stream_is_bridged_to_a_udp_client(self):
        dev_uid = b"TCPSELFTESTDEVICE002"
        dev = self.conn(21047)
        reg = bytearray(272)
        reg[0:20] = dev_uid
        reg[36:40] = struct.pack("<I", 10)
        dev.sendall(msg(0x0105, bytes(reg), 0x14))
        head, body = self.read_one(dev)
        self.assertEqual((head["type"], body[:20]), (0x0106, dev_uid))
        cli = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(cli.close)
        cli.bind((ADDR, 0))
        cli.settimeout(3)
        srv = (ADDR, self.udp_ports[0])

        def udp_one():
            while True:
                data, frm = cli.recvfrom(2048)
                head, body = codec.decode(data)
                if head["type"] not in (0x0206,):
                    return head, body
        key = struct.pack("<II", 0x51, 0x52)
        # The relay request over UDP announces the client on the device's stream.
        cli.sendto(msg(0x0205, dev_uid + key), srv)
        head, body = self.read_one(dev)
        self.assertEqual((head["type"], body[20:28]), (0x0103, key))
        # The relay's open goes to both: on the stream to the device, over UDP to the client.
        cli.sendto(msg(0x0209, dev_uid + key), srv)
        head, body = self.read_one(dev)
        self.assertEqual((head["type"], body[56:64]), (0x0303, key))
        rid = struct.unpack_from("<H", body, 20)[0]
        chead, cbody = udp_one()
        self.assertEqual((chead["type"], struct.unpack_from("<H", cbody, 20)[0]), (0x0303, rid))
        # Relayed traffic both ways.
        cli.sendto(codec.encode(codec.pack_head(length=3, type=0x0504, randomId=rid) + b"abc"), srv)
        head, body = self.read_one(dev)
        self.assertEqual((head["type"], head["randomId"], body), (0x0503, rid, b"abc"))
        dev.sendall(codec.encode(codec.pack_head(length=3, type=0x0502, randomId=rid) + b"xyz"))
        chead, cbody = udp_one()
        self.assertEqual((chead["type"], chead["randomId"], cbody), (0x0501, rid, b"xyz"))

    def command(self, line, ev):
        """Writes a command and waits for its event line."""
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        while True:
            e = json.loads(self.p.stdout.readline())
            if e.get("ev") == ev:
                return e

    def test_stalled_streams_are_not_read_until_resumed(self):
        c = self.conn(18543)
        c.sendall(msg(0x0211, UID))
        self.assertEqual(self.read_one(c)[0]["type"], 0x0227)   # the stream is up and answered
        self.addCleanup(self.command, "tcp-stall off", "tcp_stall")
        self.assertTrue(self.command("tcp-stall on", "tcp_stall")["on"])
        c.sendall(msg(0x0211, UID))
        c.settimeout(0.5)
        with self.assertRaises(socket.timeout):   # nothing read, nothing answered
            c.recv(1)
        c.settimeout(3)
        self.assertFalse(self.command("tcp-stall off", "tcp_stall")["on"])
        self.assertEqual(self.read_one(c)[0]["type"], 0x0227)   # read now, and answered

    def test_check_host_accepts_and_closes(self):
        c = self.conn(18190)
        self.assertEqual(c.recv(16), b"")


if __name__ == "__main__":
    unittest.main()
