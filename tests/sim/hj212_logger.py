#!/usr/bin/python3
"""An HJ 212-2017 data logger (the monitoring site's side), written from the standard, for tests.

  hj212_logger.py HOST PORT upload [--mn MN] [--pw PW] [--st ST] [--cn CN] [--qn QN] [--flag F]
                                   [--time DATATIME|none] [--cp PAIRS] [--crc TEXT|lower|wrong]
                                   [--count N] [--interval S] [--hold S]
  hj212_logger.py HOST PORT time [--mn MN] [--pw PW] [--answer yes|no|refuse] [--watch S]
  hj212_logger.py HOST PORT flood --count N [--settle S] [--hold S]

upload sends data packets (CN 2011 real-time data by default, 2051 minute data, ...): the data
segment "QN=..;ST=..;CN=..;PW=..;MN=..;Flag=..;CP=&&DataTime=..;PAIRS&&" framed by "##", the
four-digit length, the CRC and CR LF. Each packet prints "SENT <QN>"; when its Flag asks for an
answer (bit 0) the platform's reply prints "ACK <JSON text of the whole line>" or "NOACK" after
3 s. --crc replaces the CRC (with given text, "lower" for the right CRC in lowercase, or "wrong"
for one that never matches). With
--hold the connection stays open: "HOLDING", then "CLOSED <seconds>" once the platform closes it
(or "OPEN" after S seconds).

time sends a time calibration request (CN 1013, Flag 1), prints the acknowledgement like upload,
then waits for the platform's time setting (CN 1012) and prints "TIME <SystemTime> QN=<QN>
FLAG=<Flag>". --answer yes replies with the request answer (CN 9011, QnRtn=1) and the execution
result (CN 9012, ExeRtn=1) as the standard's set-time exchange; refuse answers QnRtn=2; no stays
silent. It then counts repeated 1012 packets of the same QN for --watch seconds: "RESENDS <n>".

flood opens N connections at once, waits --settle seconds and prints "OPEN <k> CLOSED <m>" (how
many the platform closed), holds the open ones for --hold seconds and prints "DONE".

Every packet received is checked: its length field and its CRC (CRC16_Checkout of the standard:
register 0xFFFF, each byte XORed in after a shift right by 8, then 8 shifts with 0xA001). A
failure prints "BAD <reason> <JSON text>". The program prints "READY" once connected.
"""
import argparse
import json
import select
import socket
import sys
import time


def crc16(data):
    reg = 0xFFFF
    for b in data:
        reg = (reg >> 8) ^ b
        for _ in range(8):
            check = reg & 0x0001
            reg >>= 1
            if check:
                reg ^= 0xA001
    return reg


def frame(segment, crc=None):
    data = segment.encode()
    text = "%04X" % crc16(data)
    if crc == "lower":
        text = text.lower()
    elif crc == "wrong":
        text = "%04X" % (crc16(data) ^ 0x5A5A)
    elif crc:
        text = crc
    return b"##" + b"%04d" % len(data) + data + text.encode() + b"\r\n"


def now_qn():
    t = time.time()
    return time.strftime("%Y%m%d%H%M%S", time.localtime(t)) + "%03d" % int((t % 1) * 1000)


def out(*parts):
    print(*parts, flush=True)


class Logger:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.buf = b""
        self.closed = False

    def send(self, packet):
        self.sock.sendall(packet)

    def packet(self, timeout):
        """The next line from the platform (with its CR LF), None at the deadline or close."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                continue
            try:
                data = self.sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.closed = True
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def wait_close(self, timeout):
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            self.packet(end - time.monotonic())
        return self.closed


def check(raw):
    """The fields and CP pairs of a platform packet; prints BAD and returns None when it fails."""
    text = raw.decode(errors="replace")
    body = raw.rstrip(b"\r\n")
    if not raw.endswith(b"\r\n") or not body.startswith(b"##") or len(body) < 10:
        out("BAD frame", json.dumps(text))
        return None
    data, crc = body[6:-4], body[-4:]
    if int(body[2:6]) != len(data):
        out("BAD length", json.dumps(text))
        return None
    if crc.decode() != "%04X" % crc16(data):
        out("BAD crc", json.dumps(text))
        return None
    head, _, cp = data.decode().partition("CP=&&")
    fields = dict(f.split("=", 1) for f in head.rstrip(";").split(";") if f)
    pairs = {}
    cp = cp[:-2]
    if cp:
        for group in cp.split(";"):
            for pair in group.split(","):
                k, _, v = pair.partition("=")
                pairs[k] = v
    return fields, pairs


def segment(qn, st, cn, pw, mn, flag, cp):
    return "QN=%s;ST=%s;CN=%s;PW=%s;MN=%s;Flag=%d;CP=&&%s&&" % (qn, st, cn, pw, mn, flag, cp)


def await_ack(logger, qn):
    raw = logger.packet(3)
    if raw is None:
        out("NOACK")
        return
    out("ACK", json.dumps(raw.decode(errors="replace")))
    got = check(raw)
    if got and (got[0].get("CN") != "9014" or got[0].get("QN") != qn):
        out("BAD reply", json.dumps(raw.decode(errors="replace")))


def upload(a):
    logger = Logger(a.host, a.port)
    out("READY")
    for i in range(a.count):
        qn = a.qn or now_qn()
        pairs = []
        if a.time != "none":
            pairs.append("DataTime=" + (a.time or time.strftime("%Y%m%d%H%M%S")))
        if a.cp:
            pairs.append(a.cp)
        logger.send(frame(segment(qn, a.st, a.cn, a.pw, a.mn, a.flag, ";".join(pairs)), a.crc))
        out("SENT", qn)
        if a.flag & 1:
            await_ack(logger, qn)
        if i + 1 < a.count:
            time.sleep(a.interval)
    if a.hold > 0:
        out("HOLDING")
        start = time.monotonic()
        if logger.wait_close(a.hold):
            out("CLOSED %.1f" % (time.monotonic() - start))
        else:
            out("OPEN")


def time_request(a):
    logger = Logger(a.host, a.port)
    out("READY")
    qn = now_qn()
    logger.send(frame(segment(qn, a.st, "1013", a.pw, a.mn, 1, "")))
    await_ack(logger, qn)
    request = None
    end = time.monotonic() + 15
    while request is None and time.monotonic() < end:
        raw = logger.packet(end - time.monotonic())
        if raw is None:
            break
        got = check(raw)
        if got and got[0].get("CN") == "1012":
            request = got
    if request is None:
        out("NOTIME")
        return
    fields, pairs = request
    out("TIME %s QN=%s FLAG=%s PW=%s" % (pairs.get("SystemTime", ""), fields.get("QN"), fields.get("Flag"),
                                          fields.get("PW")))
    rqn = fields.get("QN")
    if a.answer != "no":
        code = "1" if a.answer == "yes" else "2"
        logger.send(frame(segment(rqn, "91", "9011", a.pw, a.mn, 4, "QnRtn=" + code)))
        if a.answer == "yes":
            logger.send(frame(segment(rqn, "91", "9012", a.pw, a.mn, 4, "ExeRtn=1")))
    resends = 0
    end = time.monotonic() + a.watch
    while time.monotonic() < end:
        raw = logger.packet(end - time.monotonic())
        if raw is None:
            if logger.closed:
                break
            continue
        got = check(raw)
        if got and got[0].get("CN") == "1012" and got[0].get("QN") == rqn:
            resends += 1
    out("RESENDS %d" % resends)


def flood(a):
    socks = []
    for _ in range(a.count):
        try:
            socks.append(socket.create_connection((a.host, a.port), timeout=5))
        except OSError:
            pass
    out("READY")
    time.sleep(a.settle)
    open_socks, closed = [], 0
    for s in socks:
        ready, _, _ = select.select([s], [], [], 0)
        gone = False
        if ready:
            try:
                gone = s.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                gone = True
        if gone:
            closed += 1
            s.close()
        else:
            open_socks.append(s)
    out("OPEN %d CLOSED %d" % (len(open_socks), closed + a.count - len(socks)))
    time.sleep(a.hold)
    for s in open_socks:
        s.close()
    out("DONE")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("host")
    p.add_argument("port", type=int)
    sub = p.add_subparsers(dest="scenario", required=True)
    for name in ("upload", "time"):
        s = sub.add_parser(name)
        s.add_argument("--mn", default="M1")
        s.add_argument("--pw", default="")
        s.add_argument("--st", default="32")
    u = sub.choices["upload"]
    u.add_argument("--cn", default="2011")
    u.add_argument("--qn", default="")
    u.add_argument("--flag", type=int, default=5)
    u.add_argument("--time", default="")
    u.add_argument("--cp", default="")
    u.add_argument("--crc", default=None)
    u.add_argument("--count", type=int, default=1)
    u.add_argument("--interval", type=float, default=0.2)
    u.add_argument("--hold", type=float, default=0)
    t = sub.choices["time"]
    t.add_argument("--answer", default="yes", choices=("yes", "no", "refuse"))
    t.add_argument("--watch", type=float, default=2)
    f = sub.add_parser("flood")
    f.add_argument("--count", type=int, required=True)
    f.add_argument("--settle", type=float, default=1)
    f.add_argument("--hold", type=float, default=1)
    a = p.parse_args()
    {"upload": upload, "time": time_request, "flood": flood}[a.scenario](a)


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError) as e:
        out("ERROR", e)
        sys.exit(1)
