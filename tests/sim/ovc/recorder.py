"""A bare peer that records what reaches it, for tests that ask "what came first" or "how much
came": a UDP socket that logs every datagram in arrival order, and TCP listeners that read, or
stop reading, on command.

Usage: recorder.py [--udp ADDR:PORT] [--tcp ADDR:PORT ...] [--rcvbuf BYTES] [--timeout S]

Prints "PORT <n>" (the UDP port, else the first TCP port) once bound, then JSON lines:
  {"event": "dgram", "n": i, "type": T, "len": L}   an OVC datagram (T its head type, -1 when it
                                                      does not decode)
  {"event": "mark", "n": i, "text": "..."}         a datagram starting with b"MARK"
  {"event": "accept", "listener": k}              a TCP stream accepted on listener k
  {"event": "bytes", "listener": k, "total": N}   answer to "count"
Commands on standard input: "stall K" (listener K's streams are no longer read), "read K",
"count", "send K HEX" (write the bytes on listener K's stream in one send), "quit".
Binds loopback only, unless the process runs in a private network namespace.
"""
import argparse
import json
import os
import select
import socket
import sys
import time

import codec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from kvsim import safety  # noqa: E402


def emit(**kv):
    sys.stdout.write(json.dumps(kv) + "\n")
    sys.stdout.flush()


def split(text):
    host, _, port = text.rpartition(":")
    safety.check_address(host, "bind")
    return host, int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udp")
    ap.add_argument("--tcp", action="append", default=[])
    ap.add_argument("--rcvbuf", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=120)
    a = ap.parse_args()

    udp = None
    listeners = []
    first = None
    if a.udp:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(split(a.udp))
        first = udp.getsockname()[1]
    for t in a.tcp:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if a.rcvbuf:
            # Set before listen so accepted streams inherit it (and the window stays small).
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
        s.bind(split(t))
        s.listen(8)
        listeners.append(s)
        if first is None:
            first = s.getsockname()[1]
    emit_port = first or 0
    sys.stdout.write("PORT %d\n" % emit_port)
    sys.stdout.flush()

    streams = {}  # socket -> listener index
    stalled = set()
    totals = [0] * len(listeners)
    n = 0
    end = time.monotonic() + a.timeout
    while time.monotonic() < end:
        rd = [sys.stdin] + listeners + [s for s, k in streams.items() if k not in stalled]
        if udp:
            rd.append(udp)
        r, _, _ = select.select(rd, [], [], 0.05)
        for s in r:
            if s is sys.stdin:
                line = sys.stdin.readline()
                if not line or line.strip() == "quit":
                    return
                w = line.split()
                if w[0] == "stall":
                    stalled.add(int(w[1]))
                elif w[0] == "read":
                    stalled.discard(int(w[1]))
                elif w[0] == "count":
                    for k, t in enumerate(totals):
                        emit(event="bytes", listener=k, total=t)
                elif w[0] == "send":
                    data = bytes.fromhex(w[2])
                    for c, k in streams.items():
                        if k == int(w[1]):
                            c.sendall(data)
                    emit(event="sent", listener=int(w[1]), len=len(data))
            elif s is udp:
                data, _ = udp.recvfrom(65536)
                if data.startswith(b"MARK"):
                    emit(event="mark", n=n, text=data[4:].decode(errors="replace"))
                else:
                    try:
                        head, _ = codec.decode(data)
                        t = head["type"]
                    except ValueError:
                        t = -1
                    emit(event="dgram", n=n, type=t, len=len(data))
                n += 1
            elif s in listeners:
                c, _ = s.accept()
                k = listeners.index(s)
                streams[c] = k
                emit(event="accept", listener=k)
            else:
                data = s.recv(65536)
                k = streams[s]
                if not data:
                    del streams[s]
                    s.close()
                    continue
                totals[k] += len(data)


if __name__ == "__main__":
    main()
