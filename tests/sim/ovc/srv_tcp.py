"""The TCP side of servers.py: master TCP listeners, the P2P servers' TCP ports with the TCP relay,
and the Internet check host.

On TCP the datagrams follow each other on the stream: each is its 16-byte scrambled head, whose
length field gives the size of the (scrambled) body that follows.

Every master and every P2P server address listens on all five ports: a client dials master k
on port PORTS[k % 5] and then the servers on the port of the first master it reached; a device
dials its masters the same way and may take a master address as a fallback server (port 80).
One listener serves an address and port shared by a master and a P2P server: device queries go
to the master logic, everything else to the P2P server of that address. Each datagram on a
stream is answered like one over UDP, on the connection it came from; the relay forwards between
a client's TCP connection and a device's UDP leg, or the device's own stream.

Commands (servers.py stdin): "tcp-servers off|on" stops and restarts the P2P servers' TCP ports
(refused connections), "tcp-cut" cuts the streams they hold, "tcp-stall on|off" stops and resumes
reading every stream (its peer's sends then fill the buffers and wait for room).

Modes (servers.py --tcp-mode): open (default), silent (accept, never answer), refuse (no
listeners at all). The servers' mode udp-blocked-tcp-silent also leaves every stream unanswered.
The check host (--check-host A[:P]) accepts on TCP port 80 and closes at once.
"""
import socket
import struct

import codec

PORTS = (21047, 8080, 80, 443, 8000)


class TcpReply:
    """Looks like a UDP socket to the server logic: sendto writes on the connection instead."""
    is_tcp = True

    def __init__(self, conn):
        self.conn = conn
        self.closed = False

    def sendto(self, data, _addr):
        if self.closed:
            return 0
        try:
            self.conn.sendall(data)
        except OSError:
            self.closed = True
            return 0
        return len(data)


def split_frames(buf):
    """Whole datagrams at the front of buf and the rest: a list of (head, body) and the bytes left.
    Bytes that cannot start a datagram are skipped one at a time."""
    out = []
    pos = 0
    while len(buf) - pos >= codec.HEAD_SIZE:
        head = codec.parse_head(codec.unscramble(bytes(buf[pos:pos + codec.HEAD_SIZE])))
        whole = codec.HEAD_SIZE + head["length"]
        if head["magic"] != codec.MAGIC or whole > codec.MAX_DATAGRAM:
            pos += 1
            continue
        if len(buf) - pos < whole:
            break
        out.append(codec.decode(bytes(buf[pos:pos + whole])))
        pos += whole
    return out, buf[pos:]


class TcpSide:
    def __init__(self, srv, masters, p2p_addrs, mode="open", check=None, ports=PORTS):
        self.srv = srv
        self.mode = mode
        self.listeners = {}   # socket -> ("srv", local address) or ("check", None)
        self.conns = {}       # socket -> dict(buf, reply, local, peer)
        self.stopped = []     # (address, port) of P2P listeners stopped by servers_tcp(False)
        self.stalled = False  # no stream is read while set (stall())
        if mode != "refuse":
            want = set()
            for a in list(masters) + list(p2p_addrs):
                for p in ports:
                    want.add((a, p))
            for a, p in sorted(want):
                self.listen(a, p, "srv")
        if check:
            a, _, p = check.partition(":")
            self.listen(a, int(p or 80), "check")

    def listen(self, addr, port, kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(64)
        self.listeners[s] = (kind, addr)

    def servers_tcp(self, on):
        """Stops (refuses: no listener) or restarts the P2P servers' TCP ports; stopping also cuts
        the streams they hold. Master ports stay as they are."""
        p2p = [s.getsockname()[0] for s in self.srv.p2p]
        if not on:
            for s, (kind, addr) in list(self.listeners.items()):
                if kind == "srv" and addr in p2p and not self.is_master(addr):
                    self.stopped.append((addr, s.getsockname()[1]))
                    del self.listeners[s]
                    s.close()
            for c, st in list(self.conns.items()):
                if st["local"] in p2p and not self.is_master(st["local"]):
                    self.drop(c)
        else:
            for addr, port in self.stopped:
                self.listen(addr, port, "srv")
            self.stopped = []
        self.srv.log(ev="tcp_servers", on=bool(on))

    def cut_servers(self):
        """Cuts every stream a P2P server holds; the listeners stay."""
        n = 0
        for c, st in list(self.conns.items()):
            if self.p2p_index(st["local"]) is not None and not self.is_master(st["local"]):
                self.drop(c)
                n += 1
        self.srv.log(ev="tcp_cut", count=n)

    def stall(self, on):
        """Stops (on) or resumes reading every stream; accepting goes on."""
        self.stalled = bool(on)
        self.srv.log(ev="tcp_stall", on=self.stalled, streams=len(self.conns))

    def sockets(self):
        return list(self.listeners) + ([] if self.stalled else list(self.conns))

    def handle(self, s):
        """Serves a readable socket of this side; False when it is not one."""
        if s in self.listeners:
            kind, addr = self.listeners[s]
            try:
                c, peer = s.accept()
            except OSError:
                return True
            if kind == "check":
                self.srv.log(ev="check", frm=list(peer))
                c.close()
                return True
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns[c] = dict(buf=bytearray(), reply=TcpReply(c), local=addr, peer=peer)
            port = s.getsockname()[1]
            self.srv.log(ev="tcp_accept", server=self.server_name(addr), port=port, local=[addr, port],
                         frm=list(peer))
            return True
        st = self.conns.get(s)
        if st is None:
            return False
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop(s)
            return True
        st["buf"] += data
        frames, st["buf"] = split_frames(st["buf"])
        for head, body in frames:
            self.dispatch(st, head, body)
        return True

    def drop(self, s):
        st = self.conns.pop(s, None)
        if st:
            st["reply"].closed = True
            self.srv.log(ev="tcp_close", frm=list(st["peer"]))
        s.close()

    def dispatch(self, st, head, body):
        t = head["type"]
        if (self.mode == "silent" and (t & 0xFF00) != 0x0500) or self.srv.mode == "udp-blocked-tcp-silent":
            self.srv.log(ev="tcp_silent", type=t, frm=list(st["peer"]))
            return
        if t in (0x1007, 0x000B, 0x8003) and self.is_master(st["local"]):
            self.srv.log(ev="tcp_query" if t != 0x8003 else "tcp_hello", type=t, frm=list(st["peer"]))
            return self.srv.on_master(st["reply"], head, body, st["peer"])
        idx = self.p2p_index(st["local"])
        if idx is None:
            self.srv.log(ev="unexpected", server="tcp", type=t, frm=list(st["peer"]))
            return
        if t in (0x0211, 0x0214, 0x0205, 0x0207, 0x0209):
            self.srv.log(ev="tcp_request", server=idx, type=t, frm=list(st["peer"]))
        self.srv.on_p2p(idx, st["reply"], head, body, st["peer"])

    def server_name(self, addr):
        """"master" for a master's address, else the index of the P2P server there."""
        return "master" if self.is_master(addr) else self.p2p_index(addr)

    def is_master(self, addr):
        return any(m.getsockname()[0] == addr for m in self.srv.masters)

    def p2p_index(self, addr):
        for i, s in enumerate(self.srv.p2p):
            if s.getsockname()[0] == addr:
                return i
        return None


def self_check():
    """Framing round trip: two datagrams split anywhere come out whole, garbage is skipped."""
    a = codec.encode(codec.pack_head(length=3, type=0x0211) + b"abc")
    b = codec.encode(codec.pack_head(length=0, type=0x0212))
    wire = b"\x00\x01" + a + b
    for cut in range(len(wire) + 1):
        f1, rest = split_frames(bytearray(wire[:cut]))
        f2, rest = split_frames(rest + wire[cut:])
        got = [h["type"] for h, _ in f1 + f2]
        assert got == [0x0211, 0x0212], (cut, got)
        assert not rest
    return struct.calcsize("<H") == 2
