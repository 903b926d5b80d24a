#!/usr/bin/python3
"""IEC 60870-5-104 controlled station (server side) for tests, written from IEC 60870-5-104 and
IEC 60870-5-101 (clause 7: ASDU layout, type identifications, causes; 104 clause 5: APCI, k/w,
t1-t3, STARTDT/STOPDT/TESTFR). Standard library only.

One connection at a time on a TCP port (TLS with --cert/--key). Prints one line per event on
stdout ("READY port=N", "rx I ns=.. nr=.. type=.. cot=.. ...", "rx S nr=..", "rx U STARTDT_ACT",
"cmd type=45 ioa=.. value=.. select=.. qu=.. cot=..", "clock ...", "gi", "ci"), so tests follow
what reached the station.

Control port (--control PORT, newline-delimited JSON, one reply line "ok" or "error ..."):
  {"cmd": "spont", "type": 13, "objects": [[ioa, value, qds], ...], "cot": 3, "time": true}
  {"cmd": "set", "type": 13, "ioa": 1, "value": 2.5, "qds": 0}    change the database
  {"cmd": "rate", "per_second": 50000, "type": 13, "ioas": 1000}  spontaneous stream
  {"cmd": "raw", "hex": "680407000000"}                          send octets as they are
  {"cmd": "drop"}                                                 close the connection
  {"cmd": "stats"}                                                reply "ok {...}"
"""
import argparse
import json
import queue
import socket
import ssl
import struct
import sys
import threading
import time

START = 0x68
STARTDT_ACT, STARTDT_CON = 0x07, 0x0B
STOPDT_ACT, STOPDT_CON = 0x13, 0x23
TESTFR_ACT, TESTFR_CON = 0x43, 0x83
U_NAMES = {STARTDT_ACT: "STARTDT_ACT", STARTDT_CON: "STARTDT_CON", STOPDT_ACT: "STOPDT_ACT",
           STOPDT_CON: "STOPDT_CON", TESTFR_ACT: "TESTFR_ACT", TESTFR_CON: "TESTFR_CON"}

# Causes of transmission (101 clause 7.2.3).
SPONT, REQ, ACT, ACTCON, DEACT, DEACTCON, ACTTERM = 3, 5, 6, 7, 8, 9, 10
INROGEN, REQCOGEN = 20, 37
UNKNOWN_TYPE, UNKNOWN_IOA = 44, 47

# Information element sizes of the monitor types served here, without time tag.
ELEMENT = {1: 1, 3: 1, 5: 2, 7: 5, 9: 3, 11: 3, 13: 5, 15: 5, 21: 2}
TAGGED = {30: 1, 31: 3, 32: 5, 33: 7, 34: 9, 35: 11, 36: 13, 37: 15}  # CP56Time2a type -> plain type
COMMANDS = {45, 46, 47, 48, 49, 50, 51, 58, 59, 60, 61, 62, 63, 64}


def log(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def cp56(t=None):
    t = time.time() if t is None else t
    tm = time.gmtime(t)
    ms = tm.tm_sec * 1000 + int((t % 1) * 1000)
    dow = tm.tm_wday + 1  # CP56 day of week: Monday 1 .. Sunday 7
    return struct.pack("<HBBBBB", ms, tm.tm_min, tm.tm_hour, (dow << 5) | tm.tm_mday, tm.tm_mon, tm.tm_year % 100)


def parse_cp56(b):
    ms, mi, hr, d, mo, yr = struct.unpack("<HBBBBB", b)
    return "20%02d-%02d-%02dT%02d:%02d:%02d.%03d%s" % (yr & 0x7F, mo & 0x0F, d & 0x1F, hr & 0x1F, mi & 0x3F,
                                                     ms // 1000, ms % 1000, " invalid" if mi & 0x80 else "")


class Params:
    def __init__(self, cot, ca, ioa):
        self.cot, self.ca, self.ioa = cot, ca, ioa

    def header(self, type_id, n, cot, ca, sq=False, neg=False, test=False):
        h = bytes([type_id, (0x80 if sq else 0) | n, cot | (0x40 if neg else 0) | (0x80 if test else 0)])
        if self.cot == 2:
            h += b"\x00"
        h += struct.pack("<H", ca)[: self.ca] if self.ca == 2 else bytes([ca & 0xFF])
        return h

    def ioa_bytes(self, a):
        return struct.pack("<I", a)[: self.ioa]

    def split(self, asdu):
        """Identifier fields and the information objects."""
        if len(asdu) < 2 + self.cot + self.ca:
            raise ValueError("short asdu")
        t, vsq, c = asdu[0], asdu[1], asdu[2]
        i = 2 + self.cot
        ca = asdu[i] if self.ca == 1 else struct.unpack_from("<H", asdu, i)[0]
        return t, vsq & 0x7F, bool(vsq & 0x80), c & 0x3F, bool(c & 0x40), ca, asdu[i + self.ca:]

    def read_ioa(self, b):
        return int.from_bytes(b[: self.ioa], "little"), b[self.ioa:]


def element(type_id, value, qds):
    """Information element (and quality) of a monitor type without time tag."""
    if type_id in (1,):
        return bytes([(1 if value else 0) | (qds & 0xF0)])
    if type_id == 3:
        return bytes([(int(value) & 3) | (qds & 0xF0)])
    if type_id == 5:
        return bytes([int(value) & 0x7F, qds])
    if type_id == 7:
        return struct.pack("<IB", int(value) & 0xFFFFFFFF, qds)
    if type_id == 9:
        return struct.pack("<hB", int(value), qds)
    if type_id == 21:
        return struct.pack("<h", int(value))
    if type_id == 11:
        return struct.pack("<hB", int(value), qds)
    if type_id == 13:
        return struct.pack("<fB", float(value), qds)
    if type_id == 15:
        # value is the counter; qds here carries the sequence-number octet (SQ, CY, CA, IV).
        return struct.pack("<iB", int(value), qds)
    raise ValueError("type %d not served" % type_id)


class Station:
    def __init__(self, args):
        self.a = args
        self.p = Params(args.cot_size, args.ca_size, args.ioa_size)
        self.db = {}  # (type, ioa) -> (value, qds)
        for t, ioa, v, q in json.loads(args.points) if args.points else []:
            self.db[(t, ioa)] = (v, q)
        self.lock = threading.Lock()
        self.conn = None
        self.reset()
        self.stats = {"rx_i": 0, "tx_i": 0, "rx_s": 0, "connections": 0, "tx_values": 0}

    def reset(self):
        self.vs = self.vr = 0  # send / receive state variables
        self.ack_in = 0        # last N(R) received: our frames below it are acknowledged
        self.unacked_rx = 0
        self.active = False
        self.window = threading.Condition(threading.Lock())

    # ---- sending
    def send_raw(self, b):
        c = self.conn
        if c is None:
            raise OSError("no connection")
        with self.lock:
            c.sendall(b)

    def send_u(self, code):
        self.send_raw(bytes([START, 4, code, 0, 0, 0]))

    def send_s(self):
        with self.window:
            nr = self.vr
            self.unacked_rx = 0
        self.send_raw(bytes([START, 4, 1, 0]) + struct.pack("<H", nr << 1))

    def send_i(self, asdu, wait=True):
        """Sends one I-frame, holding back while k frames are unacknowledged (104 clause 5.5)."""
        with self.window:
            while wait and ((self.vs - self.ack_in) % 32768) >= self.a.k:
                if not self.window.wait(timeout=5) or self.conn is None:
                    raise OSError("window closed")
            ns, nr = self.vs, self.vr
            self.vs = (self.vs + 1) % 32768
            self.unacked_rx = 0
        frame = bytes([START, len(asdu) + 4]) + struct.pack("<HH", ns << 1, nr << 1) + asdu
        self.send_raw(frame)
        self.stats["tx_i"] += 1

    def objects_asdu(self, type_id, cot, objs, tagged=False):
        """One ASDU of (ioa, value, qds) objects of a plain monitor type, optionally as its CP56 type."""
        out_type = type_id
        if tagged:
            out_type = {v: k for k, v in TAGGED.items()}[type_id]
        body = b""
        for ioa, v, q in objs:
            body += self.p.ioa_bytes(ioa) + element(type_id, v, q)
            if tagged:
                body += cp56()
        return self.p.header(out_type, len(objs), cot, self.a.common_address) + body

    def send_objects(self, type_id, cot, objs, tagged=False):
        per = max(1, (249 - (2 + self.p.cot + self.p.ca)) // (self.p.ioa + ELEMENT[type_id] + (7 if tagged else 0)))
        per = min(per, 127)
        for i in range(0, len(objs), per):
            self.send_i(self.objects_asdu(type_id, cot, objs[i:i + per], tagged))
            self.stats["tx_values"] += len(objs[i:i + per])

    def confirm(self, hdr_asdu, cot, neg=False):
        t, n, sq, _, _, ca, objs = self.p.split(hdr_asdu)
        self.send_i(self.p.header(t, n, cot, ca, sq, neg) + objs)

    # ---- receiving
    def handle_asdu(self, asdu):
        t, n, sq, cot, neg, ca, objs = self.p.split(asdu)
        if t == 100:  # C_IC_NA_1
            ioa, rest = self.p.read_ioa(objs)
            log("gi", "qoi=%d" % rest[0], "cot=%d" % cot, "ca=%d" % ca)
            if self.a.silent_gi:
                return
            self.confirm(asdu, ACTCON)
            with self.lock:
                items = sorted(self.db.items())
            by_type = {}
            for (tt, i), (v, q) in items:
                if tt != 15:
                    by_type.setdefault(tt, []).append((i, v, q))
            for tt, objs_ in sorted(by_type.items()):
                self.send_objects(tt, INROGEN, objs_)
            self.confirm(asdu, ACTTERM)
        elif t == 101:  # C_CI_NA_1
            ioa, rest = self.p.read_ioa(objs)
            log("ci", "qcc=%d" % rest[0], "cot=%d" % cot)
            self.confirm(asdu, ACTCON)
            with self.lock:
                its = [(i, v, q) for (tt, i), (v, q) in sorted(self.db.items()) if tt == 15]
            if its:
                self.send_objects(15, REQCOGEN, its)
            self.confirm(asdu, ACTTERM)
        elif t == 103:  # C_CS_NA_1
            ioa, rest = self.p.read_ioa(objs)
            log("clock", parse_cp56(rest[:7]), "cot=%d" % cot)
            self.confirm(asdu, ACTCON)
        elif t == 104:  # C_TS_NA_1
            self.confirm(asdu, ACTCON)
        elif t in COMMANDS:
            self.handle_command(asdu, t, cot, objs)
        else:
            log("unknown", "type=%d" % t)
            self.confirm(asdu, UNKNOWN_TYPE, neg=True)

    def handle_command(self, asdu, t, cot, objs):
        ioa, rest = self.p.read_ioa(objs)
        base = t - 13 if t >= 58 else t
        if base in (45, 46, 47):
            o = rest[0]
            value = o & (1 if base == 45 else 3)
            select, qu = (o >> 7) & 1, (o >> 2) & 0x1F
            rest = rest[1:]
        elif base == 48 or base == 49:
            value = struct.unpack_from("<h", rest)[0]
            select, qu = rest[2] >> 7, rest[2] & 0x7F
            rest = rest[3:]
        elif base == 50:
            value = struct.unpack_from("<f", rest)[0]
            select, qu = rest[4] >> 7, rest[4] & 0x7F
            rest = rest[5:]
        else:  # 51
            value = struct.unpack_from("<I", rest)[0]
            select, qu = 0, 0
            rest = rest[4:]
        tag = (" time=" + parse_cp56(rest[:7])) if t >= 58 else ""
        log("cmd", "type=%d" % t, "ioa=%d" % ioa, "value=%r" % value, "select=%d" % select, "qu=%d" % qu,
            "cot=%d" % cot + tag)
        if ioa in self.a.reject_ioa:
            self.confirm(asdu, ACTCON, neg=True)
            return
        self.confirm(asdu, DEACTCON if cot == DEACT else ACTCON)
        if cot == ACT and not select:
            self.confirm(asdu, ACTTERM)

    def worker(self, q):
        while True:
            asdu = q.get()
            if asdu is None:
                return
            self.handle_safe(asdu)

    def serve(self, conn):
        self.reset()
        self.conn = conn
        self.work = queue.Queue()
        w = threading.Thread(target=self.worker, args=(self.work,), daemon=True)
        w.start()
        self.stats["connections"] += 1
        buf = b""
        conn.settimeout(0.1)
        last_rx = time.monotonic()
        oldest_unacked = None
        try:
            while True:
                try:
                    chunk = conn.recv(4096)
                    if not chunk:
                        log("closed", "by=peer")
                        return
                    buf += chunk
                    last_rx = time.monotonic()
                except socket.timeout:
                    pass
                while len(buf) >= 2:
                    if buf[0] != START or buf[1] < 4:
                        log("bad", "frame")
                        return
                    if len(buf) < 2 + buf[1]:
                        break
                    frame, buf = buf[: 2 + buf[1]], buf[2 + buf[1]:]
                    self.frame(frame)
                    if oldest_unacked is None and self.unacked_rx:
                        oldest_unacked = time.monotonic()
                # w and t2 (104 clause 5.5): acknowledge after w I-frames or t2.
                if self.unacked_rx and not self.a.no_ack:
                    if self.unacked_rx >= self.a.w or time.monotonic() - oldest_unacked >= self.a.t2:
                        time.sleep(self.a.ack_delay)
                        self.send_s()
                if not self.unacked_rx:
                    oldest_unacked = None
        except (OSError, ValueError) as e:
            log("closed", "error=%s" % e)
        finally:
            self.conn = None
            self.work.put(None)
            with self.window:
                self.window.notify_all()
            try:
                conn.close()
            except OSError:
                pass

    def frame(self, f):
        c1 = f[2]
        if c1 & 1 == 0:
            ns, nr = struct.unpack_from("<HH", f, 2)
            ns, nr = ns >> 1, nr >> 1
            self.ack(nr)
            asdu = f[6:]
            log("rx", "I", "ns=%d" % ns, "nr=%d" % nr, "type=%d" % asdu[0], "len=%d" % len(asdu))
            self.stats["rx_i"] += 1
            if ns != self.vr:
                log("sequence", "error", "ns=%d" % ns, "expected=%d" % self.vr)
                raise OSError("sequence error")
            with self.window:
                self.vr = (self.vr + 1) % 32768
                self.unacked_rx += 1
            if not self.active:
                log("inactive", "I-frame")
                return
            # Answered by the worker: answers may wait for the k window, which this reader opens.
            self.work.put(asdu)
        elif c1 & 3 == 1:
            nr = struct.unpack_from("<H", f, 4)[0] >> 1
            self.stats["rx_s"] += 1
            log("rx", "S", "nr=%d" % nr)
            self.ack(nr)
        else:
            name = U_NAMES.get(c1, "0x%02x" % c1)
            log("rx", "U", name)
            if c1 == STARTDT_ACT and not self.a.no_startdt_con:
                self.active = True
                self.send_u(STARTDT_CON)
                if self.a.init_end:
                    # End of initialization (M_EI_NA_1, COI 0).
                    self.send_i(self.p.header(70, 1, 4, self.a.common_address) + self.p.ioa_bytes(0) + b"\x00")
            elif c1 == STOPDT_ACT:
                self.active = False
                self.send_u(STOPDT_CON)
            elif c1 == TESTFR_ACT and not self.a.no_testfr_con:
                self.send_u(TESTFR_CON)

    def ack(self, nr):
        with self.window:
            self.ack_in = nr
            self.window.notify_all()

    def handle_safe(self, asdu):
        try:
            self.handle_asdu(asdu)
        except (OSError, ValueError, IndexError, struct.error) as e:
            log("handler", "error=%s" % e)


def control(st, port, host):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(4)
    log("CONTROL port=%d" % srv.getsockname()[1])
    rate_threads = []
    while True:
        c, _ = srv.accept()
        f = c.makefile("rw")
        for line in f:
            try:
                m = json.loads(line)
                reply = "ok"
                if m["cmd"] == "spont":
                    st.send_objects(m["type"], m.get("cot", SPONT), [tuple(o) for o in m["objects"]],
                                    tagged=m.get("time", False))
                elif m["cmd"] == "set":
                    with st.lock:
                        st.db[(m["type"], m["ioa"])] = (m["value"], m.get("qds", 0))
                elif m["cmd"] == "raw":
                    st.send_raw(bytes.fromhex(m["hex"]))
                elif m["cmd"] == "drop":
                    if st.conn:
                        st.conn.shutdown(socket.SHUT_RDWR)
                elif m["cmd"] == "rate":
                    t = threading.Thread(target=stream, args=(st, m), daemon=True)
                    t.start()
                    rate_threads.append(t)
                elif m["cmd"] == "stats":
                    reply = "ok " + json.dumps(st.stats)
                else:
                    reply = "error unknown command"
            except (OSError, ValueError, KeyError) as e:
                reply = "error %s" % e
            f.write(reply + "\n")
            f.flush()
        c.close()


def stream(st, m):
    """Spontaneous values at a steady rate for m["seconds"] (default: until the connection ends)."""
    per_second, ioas, type_id = m["per_second"], m.get("ioas", 1000), m.get("type", 13)
    end = time.monotonic() + m.get("seconds", 1e9)
    per_asdu = (249 - (2 + st.p.cot + st.p.ca)) // (st.p.ioa + ELEMENT[type_id])
    period = per_asdu / float(per_second)
    nxt = time.monotonic()
    k = 0
    while time.monotonic() < end and st.conn is not None:
        objs = [((k + i) % ioas + 1, float((k + i) % 997), 0) for i in range(per_asdu)]
        k += per_asdu
        try:
            st.send_i(st.objects_asdu(type_id, SPONT, objs))
            st.stats["tx_values"] += per_asdu
        except OSError:
            return
        nxt += period
        d = nxt - time.monotonic()
        if d > 0:
            time.sleep(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=2404)
    ap.add_argument("--control", type=int, default=0, help="control port (0: any free port)")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--cot-size", type=int, default=2)
    ap.add_argument("--ca-size", type=int, default=2)
    ap.add_argument("--ioa-size", type=int, default=3)
    ap.add_argument("--common-address", type=int, default=1)
    ap.add_argument("--points", help='JSON list of [type, ioa, value, qds]')
    ap.add_argument("--k", type=int, default=12)
    ap.add_argument("--w", type=int, default=8)
    ap.add_argument("--t2", type=float, default=10.0)
    ap.add_argument("--ack-delay", type=float, default=0.0, help="seconds to hold each S-frame back")
    ap.add_argument("--no-ack", action="store_true", help="never acknowledge received I-frames")
    ap.add_argument("--no-startdt-con", action="store_true")
    ap.add_argument("--no-testfr-con", action="store_true")
    ap.add_argument("--silent-gi", action="store_true", help="log interrogations but answer none")
    ap.add_argument("--init-end", action="store_true", help="send end of initialization after STARTDT")
    ap.add_argument("--reject-ioa", type=int, action="append", default=[], help="negative ActCon for this IOA")
    a = ap.parse_args()

    st = Station(a)
    threading.Thread(target=control, args=(st, a.control, a.host), daemon=True).start()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.host, a.port))
    srv.listen(1)
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    time.sleep(0.05)
    log("READY port=%d" % srv.getsockname()[1])
    while True:
        c, peer = srv.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx:
            try:
                c = ctx.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log("tls", "error=%s" % e)
                c.close()
                continue
        log("accepted", "peer=%s:%d" % peer)
        st.serve(c)


if __name__ == "__main__":
    main()
