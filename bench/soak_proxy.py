#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A misbehaving link between one client and bmusim, for scripts/soak.sh.

    soak_proxy.py LISTEN_PORT_FILE SIM_PORT PHASE_REQUESTS SEED

Listens on 127.0.0.1 port 0 (the port is written to LISTEN_PORT_FILE) and
forwards one client's bytes to bmusim on SIM_PORT and bmusim's answers back.
The faults are on for PHASE_REQUESTS requests in every 4 * PHASE_REQUESTS. While they are on,
each answer is, at random: passed on, split into single bytes, sent twice,
dropped, sent with one byte garbled (its CRC fails) or preceded by three
bytes of garbage that look like a frame start. Counts go to standard error
at the end.
"""
import random
import select
import socket
import sys
import time

port_file, sim_port, phase, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(1)
with open(port_file, "w") as f:
    f.write("%d\n" % server.getsockname()[1])

client, _ = server.accept()
sim = socket.create_connection(("127.0.0.1", sim_port))
for s in (client, sim):
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

requests = 0
counts = {"passed": 0, "split": 0, "twice": 0, "dropped": 0, "garbled": 0, "garbage": 0}
faults_on = False
pending = b""  # answer bytes from bmusim not yet split into frames


def frames(buf):
    """Whole answer frames at the start of buf, and the rest."""
    out = []
    while len(buf) >= 8:
        size = 10 if buf[1] != 0x03 else 8 + ((buf[6] << 8) | buf[7]) + 2
        if len(buf) < size:
            break
        out.append(buf[:size])
        buf = buf[size:]
    return out, buf


def send_answer(frame):
    if not faults_on:
        counts["passed"] += 1
        client.sendall(frame)
        return
    kind = rng.choices(["passed", "split", "twice", "dropped", "garbled", "garbage"], [84, 6, 4, 1, 1, 4])[0]
    counts[kind] += 1
    if kind == "passed":
        client.sendall(frame)
    elif kind == "split":
        for b in frame:
            client.sendall(bytes([b]))
    elif kind == "twice":
        client.sendall(frame + frame)
    elif kind == "garbled":
        i = rng.randrange(8, len(frame))
        client.sendall(frame[:i] + bytes([frame[i] ^ 0x5A]) + frame[i + 1:])
    elif kind == "garbage":
        client.sendall(bytes([0x01, 0x03, frame[2]]) + frame)


try:
    while True:
        readable, _, _ = select.select([client, sim], [], [])
        if client in readable:
            data = client.recv(65536)
            if not data:
                break
            requests += 1  # one request per read: the client waits for each answer
            # Faults on for one phase in four.
            faults_on = (requests // phase) % 4 == 1
            sim.sendall(data)
        if sim in readable:
            data = sim.recv(65536)
            if not data:
                break
            whole, pending = frames(pending + data)
            for fr in whole:
                send_answer(fr)
except (ConnectionError, OSError):
    pass
print("soak_proxy: %d requests, answers %s" % (requests, counts), file=sys.stderr)
