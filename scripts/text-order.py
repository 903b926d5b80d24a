#!/usr/bin/env python3
"""Writes the list of functions Corvane runs from start to idle (and for a login), for the release link's symbol
ordering (src/app/text-order.txt).

The kernel maps the pages around each page a program touches (64 KiB at a time), so start-up code
spread over the whole 14 MB text made most of it resident. Linked first and together, the code that
runs at start and idle takes a few hundred pages. Run this again after large changes to start-up:
  python3 scripts/text-order.py build/release/src/app/corvane src/app/text-order.txt
Names that no longer exist are ignored by the linker; new start-up code only lands where it would
without the list.
"""
import bisect
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def profile(binary, work, name, login=False):
    """Runs the binary in `work` under callgrind: start, a page load, a login when asked, idle."""
    port = free_port()
    env = dict(os.environ, VELMORA_WD=work, DATABASE_TYPE="SQLite", HTTP_PORT=str(port))
    out = os.path.join(work, name + ".callgrind")
    log = open(os.path.join(work, name + ".log"), "w+")
    p = subprocess.Popen(["valgrind", "--tool=callgrind", "--dump-instr=yes", f"--callgrind-out-file={out}", binary],
                         cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.time() + 300
    while time.time() < deadline and p.poll() is None:
        log.seek(0)
        if "Startup complete" in log.read():
            break
        time.sleep(0.5)
    if p.poll() is not None:
        log.seek(0)
        sys.exit("text-order: the program ended early:\n" + log.read()[-2000:])
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                while c.recv(65536):
                    pass
            break
        except OSError:
            time.sleep(0.2)
    if login:
        # The first administrator's built-in password (a fresh folder); the reply is not judged.
        body = b'{"username":"admin","password":"qwyrt"}'
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            c.sendall(b"POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            while c.recv(65536):
                pass
    time.sleep(5)
    p.send_signal(signal.SIGINT)
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return out


def executed_addresses(callgrind_out, binary):
    """Instruction addresses callgrind counted in the binary's own object."""
    names, inside, last, seen = {}, False, 0, set()
    target = os.path.realpath(binary)
    with open(callgrind_out) as f:
        for line in f:
            if line.startswith(("ob=", "cob=")):
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("ob=") and m:
                    inside = os.path.realpath(names.get(m.group(1), "")) == target
                continue
            if not line or line[0] not in "0123456789+-*":
                continue
            tok = line.split()[0]
            if tok.startswith("0x"):
                last = int(tok, 16)
            elif tok[0] == "+":
                last += int(tok[1:])
            elif tok[0] == "-":
                last -= int(tok[1:])
            elif tok != "*":
                continue
            if inside:
                seen.add(last)
    return seen


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: text-order.py BINARY OUTPUT")
    binary, output = os.path.abspath(sys.argv[1]), sys.argv[2]
    syms = []
    nm = subprocess.run(["nm", "--defined-only", "-S", binary], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwW":
            syms.append((int(parts[0], 16), int(parts[1], 16), parts[3]))
    syms.sort()
    starts = [s[0] for s in syms]
    def functions(addresses):
        used = set()
        for a in addresses:
            i = bisect.bisect_right(starts, a) - 1
            if i >= 0 and a < syms[i][0] + syms[i][1]:
                used.add(i)
        return used

    # A first start in an empty folder also creates the database and the OPC UA key; every later
    # start is a restart. The restart's functions go first, so an idle gateway's code is one block;
    # then what a login adds (a gateway idles on after someone has logged in), then the first start's.
    with tempfile.TemporaryDirectory(prefix="corvane-order-") as work:
        first = functions(executed_addresses(profile(binary, work, "first"), binary))
        again = functions(executed_addresses(profile(binary, work, "restart"), binary))
        login = functions(executed_addresses(profile(binary, work, "login", login=True), binary))
    if not again:
        sys.exit("text-order: no function of the binary ran")
    order = sorted(again) + sorted(login - again) + sorted(first - again - login)
    with open(output, "w") as f:
        for i in order:
            f.write(syms[i][2] + "\n")
    kib = lambda ids: sum(syms[i][1] for i in ids) // 1024
    print(f"text-order: {len(again)} functions ({kib(again)} KiB) at a restart, {len(login - again)} more "
          f"({kib(login - again)} KiB) for a login, {len(first - again - login)} more "
          f"({kib(first - again - login)} KiB) at a first start, written to {output}")


if __name__ == "__main__":
    main()
