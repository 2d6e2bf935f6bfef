#!/usr/bin/env python3
"""The far ends bench/footprint.sh needs, on loopback only, inside its
private network namespace. Each mode writes READY_FILE once it is set up,
then serves until it is killed or LIFETIME seconds pass.

usage: loopback_peer.py MODE READY_FILE [LIFETIME]

  report-server  accepts on 127.0.0.1:19002, reads each connection to its
                 end (at most 2 s) and closes it: a server that takes the
                 agent's reports.
  silent-server  listens on 127.0.0.1:19002 and never accepts; fills its own
                 backlog first, so the next connection attempt gets no answer.
  silent-dns     a UDP socket on 127.0.0.1:53 that reads queries and never
                 answers.
"""

import select
import socket
import sys
import time

ADDRESS = "127.0.0.1"
REPORT_PORT = 19002


def ready(path):
    with open(path, "w") as marker:
        marker.write("ready\n")


def report_server(ready_file, deadline):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ADDRESS, REPORT_PORT))
    listener.listen(64)
    ready(ready_file)
    while time.monotonic() < deadline:
        readable, _, _ = select.select([listener], [], [], 1.0)
        if not readable:
            continue
        connection, _ = listener.accept()
        connection.settimeout(2.0)
        try:
            while connection.recv(4096):
                pass
        except OSError:
            pass
        connection.close()


def silent_server(ready_file, deadline):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ADDRESS, REPORT_PORT))
    listener.listen(0)
    # Connect to ourselves until an attempt hangs: the accept queue is then
    # full and further handshakes go unanswered.
    fillers = []
    for _ in range(64):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex((ADDRESS, REPORT_PORT))
        fillers.append(filler)
        _, writable, _ = select.select([], [filler], [], 0.3)
        if not writable:
            break
    else:
        sys.exit("silent-server: the backlog never filled")
    ready(ready_file)
    while time.monotonic() < deadline:
        time.sleep(1.0)


def silent_dns(ready_file, deadline):
    resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    resolver.bind((ADDRESS, 53))
    ready(ready_file)
    while time.monotonic() < deadline:
        readable, _, _ = select.select([resolver], [], [], 1.0)
        if readable:
            resolver.recvfrom(4096)  # and no answer


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    mode, ready_file = sys.argv[1], sys.argv[2]
    lifetime = float(sys.argv[3]) if len(sys.argv) == 4 else 900.0
    deadline = time.monotonic() + lifetime
    modes = {"report-server": report_server, "silent-server": silent_server,
             "silent-dns": silent_dns}
    if mode not in modes:
        sys.exit(__doc__)
    modes[mode](ready_file, deadline)


if __name__ == "__main__":
    main()
