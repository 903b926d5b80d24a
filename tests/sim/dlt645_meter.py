#!/usr/bin/python3
"""Electricity meters on one RS-485 bus, written from the DL/T 645-2007 and DL/T 645-1997
standards (one edition per bus).

Frame: 68, address A0..A5 (low byte first), 68, control code C, data length L, L data bytes each
plus 33H, check sum CS (sum modulo 256 of every byte from the first 68 through the data), 16.
A meter answers only a frame addressed to it (or the wildcard AA bytes / broadcast 99 bytes),
puts the wake-up bytes FE FE FE FE in front of each reply, and says nothing to a frame whose check
sum is wrong (line noise).

DL/T 645-2007: read 11H (data DI0..DI3) -> 91H (DI + value) or D1H (error word); read follow-up
12H -> 92H; write 14H (DI, privilege 02, password PA0..PA2, operator C0..C3, value) -> 94H, a
wrong password D4H with error word 04H; trip/close control 1CH (privilege, password, operator,
N1 = 1AH trip / 1BH close, N2, validity ss mm hh DD MM YY) -> 9CH or DCH.
DL/T 645-1997: read 01H (DI0 DI1) -> 81H or C1H; write 04H (DI, value) -> 84H.
Error word bits (both editions): 02H no such data item (data identifier error), 04H password
error / no authority.

Data formats (value bytes low byte first, BCD; "S" marks the sign in the top bit of the last
byte, set for negative values):
  2007  00000000 00030000 00040000         XXXXXX.XX S   combined energies
        000100xx 000200xx (xx 00..04)      XXXXXX.XX     forward / reverse active energy
        020101xx                            XXX.X         voltage
        020201xx                            XXX.XXX S     current
        0203xxxx 0204xxxx                   XX.XXXX S     active / reactive power
        0205xxxx                            XX.XXXX       apparent power
        02060000                            X.XXX S       power factor
        02800002                            XX.XX         frequency
        1D000001 1E000001                   XXXXXX        trip / closing count
        1D000101 1E000101                   YYMMDDhhmmss  last trip / closing time
        009001xx 009002xx                   XXXXXX.XX     prepayment items
  1997  9010 9020 9110 9120                 XXXXXX.XX     energies
        B611..B613                          XXX           voltage
        B621..B623                          XX.XX         current
        B630..B633                          XX.XXXX S     active power
        B640..B643                          XX.XX S       reactive power
        B650..B653                          X.XXX S       power factor

  dlt645_meter.py tcp HOST PORT --edition 2007|1997 --meters ADDR[,ADDR...]
  dlt645_meter.py serial PATH --edition 2007|1997 --meters ADDR[,ADDR...]

Prints "READY <port> <control port>" (serial: port 0). Control port, one line per connection:
  set ADDR DI VALUE      a decimal number, or a time YYYY-MM-DDThh:mm:ss -> ok
  raw ADDR DI HEX        value bytes as they go on the wire (low byte first, before 33H) -> ok
  get ADDR DI            -> the value bytes in hex
  silent ADDR 0|1        the meter stops (1) or starts (0) answering -> ok
  error ADDR DI 0|1      reads of DI get the error reply "no such data item" -> ok
  as ADDR OTHER|-        replies of ADDR carry OTHER's address (a crossed reply) -> ok
  password ADDR PPPPPP   the meter's password (default 123456) -> ok
  tripped ADDR           -> 1 after a trip, 0 after a close
  requests ADDR          -> frames addressed to ADDR so far
"""
import datetime
import sys
import threading

import serial_line_sim

WAKE = b"\xfe\xfe\xfe\xfe"

# (value bytes, decimals, signed) per data identifier, or "time".
FORMATS_2007 = {}
for di in (0x00000000, 0x00030000, 0x00040000):
    FORMATS_2007[di] = (4, 2, True)
for base in (0x00010000, 0x00020000):
    for tariff in range(5):
        FORMATS_2007[base + tariff * 0x100] = (4, 2, False)
for phase in (1, 2, 3):
    FORMATS_2007[0x02010000 + phase * 0x100] = (2, 1, False)
    FORMATS_2007[0x02020000 + phase * 0x100] = (3, 3, True)
for phase in (0, 1, 2, 3):
    FORMATS_2007[0x02030000 + phase * 0x100] = (3, 4, True)
    FORMATS_2007[0x02040000 + phase * 0x100] = (3, 4, True)
    FORMATS_2007[0x02050000 + phase * 0x100] = (3, 4, False)
FORMATS_2007[0x02060000] = (2, 3, True)
FORMATS_2007[0x02800002] = (2, 2, False)
FORMATS_2007[0x1D000001] = (3, 0, False)
FORMATS_2007[0x1E000001] = (3, 0, False)
FORMATS_2007[0x1D000101] = "time"
FORMATS_2007[0x1E000101] = "time"
for di in (0x00900100, 0x00900101, 0x00900200, 0x00900201):
    FORMATS_2007[di] = (4, 2, False)

FORMATS_1997 = {0x9010: (4, 2, False), 0x9020: (4, 2, False), 0x9110: (4, 2, False), 0x9120: (4, 2, False)}
for phase in (1, 2, 3):
    FORMATS_1997[0xB610 + phase] = (2, 0, False)
    FORMATS_1997[0xB620 + phase] = (2, 2, False)
for phase in (0, 1, 2, 3):
    FORMATS_1997[0xB630 + phase] = (3, 4, True)
    FORMATS_1997[0xB640 + phase] = (2, 2, True)
    FORMATS_1997[0xB650 + phase] = (2, 3, True)


def bcd(n):
    return ((n // 10) << 4) | (n % 10)


def encode(fmt, text):
    """The value bytes, low byte first, of a decimal number or a time in the item's format."""
    if fmt == "time":
        t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
        return bytes(bcd(v) for v in (t.second, t.minute, t.hour, t.day, t.month, t.year - 2000))
    size, decimals, signed = fmt
    number = round(abs(float(text)) * 10 ** decimals)
    digits = "%0*d" % (size * 2, number)
    if len(digits) > size * 2:
        raise ValueError("too large")
    out = bytearray(int(digits[i:i + 2], 16) for i in range(0, len(digits), 2))[::-1]
    if signed and float(text) < 0:
        out[-1] |= 0x80
    return bytes(out)


class Meter:
    def __init__(self, address):
        self.address = address  # wire order
        self.values = {}
        self.errors = set()
        self.silent = False
        self.reply_as = None
        self.password = bytes.fromhex("123456")[::-1]
        self.tripped = 0
        self.requests = 0


class Bus:
    def __init__(self, edition, addresses):
        self.edition = edition
        self.formats = FORMATS_2007 if edition == "2007" else FORMATS_1997
        self.di_size = 4 if edition == "2007" else 2
        self.meters = {}
        for text in addresses:
            self.meters[wire(text)] = Meter(wire(text))
        self.lock = threading.Lock()
        for m in self.meters.values():
            for di, fmt in self.formats.items():
                m.values[di] = encode(fmt, "2024-01-01T00:00:00" if fmt == "time" else "0")

    def meter(self, text):
        return self.meters[wire(text)]

    def addressed(self, address):
        if address == b"\x99" * 6:
            return []  # broadcast: every meter acts, none answers
        return [m for m in self.meters.values()
                if all(a == 0xAA or a == b for a, b in zip(address, m.address))]

    def frame(self, address, control, data):
        body = bytes([0x68]) + address + bytes([0x68, control, len(data)]) + bytes((b + 0x33) & 0xFF for b in data)
        return WAKE + body + bytes([sum(body) & 0xFF, 0x16])

    def handle(self, frame):
        """The reply to one frame (or None)."""
        if sum(frame[:-2]) & 0xFF != frame[-2]:
            return None
        address, control = frame[1:7], frame[8]
        data = bytes((b - 0x33) & 0xFF for b in frame[10:-2])
        with self.lock:
            targets = self.addressed(address)
            if len(targets) != 1:
                return None
            m = targets[0]
            m.requests += 1
            if m.silent:
                return None
            code, reply = self.serve(m, control, data)
            return self.frame(m.reply_as or m.address, code, reply)

    def serve(self, m, control, data):
        n = self.di_size
        read, more, write = (0x11, 0x12, 0x14) if self.edition == "2007" else (0x01, 0x02, 0x04)
        if control in (read, more) and len(data) >= n:
            di = int.from_bytes(data[:n], "little")
            if di not in m.values or di in m.errors:
                return control | 0xC0, b"\x02"
            reply = data[:n] + m.values[di]
            if control == more and self.edition == "2007":
                reply += data[n:n + 1]  # the sequence number
            return control | 0x80, reply
        if control == write and len(data) >= n:
            di = int.from_bytes(data[:n], "little")
            value = data[n:]
            if self.edition == "2007":
                if len(data) < n + 8 or data[n + 1:n + 4] != m.password:
                    return control | 0xC0, b"\x04"
                value = data[n + 8:]
            if di not in m.values:
                return control | 0xC0, b"\x02"
            m.values[di] = value
            return control | 0x80, b""
        if control == 0x1C:
            return self.trip(m, data)
        return control | 0xC0, b"\x02"

    def trip(self, m, data):
        if len(data) < 16 or data[1:4] != m.password:
            return 0xDC, b"\x04"
        if data[8] not in (0x1A, 0x1B):
            return 0xDC, b"\x02"
        try:
            f = [int("%02x" % b) for b in data[10:16]]
            deadline = datetime.datetime(2000 + f[5], f[4], f[3], f[2], f[1], f[0])
        except ValueError:
            return 0xDC, b"\x02"
        if deadline < datetime.datetime.now() - datetime.timedelta(seconds=1):
            return 0xDC, b"\x02"  # the command's validity has run out
        m.tripped = 1 if data[8] == 0x1A else 0
        return 0x9C, b""

    def control(self, line):
        words = line.split()
        cmd = words[0]
        with self.lock:
            m = self.meter(words[1])
            if cmd == "set":
                di = int(words[2], 16)
                m.values[di] = encode(self.formats[di], words[3])
            elif cmd == "raw":
                m.values[int(words[2], 16)] = bytes.fromhex(words[3])
            elif cmd == "get":
                return m.values[int(words[2], 16)].hex()
            elif cmd == "silent":
                m.silent = words[2] == "1"
            elif cmd == "error":
                di = int(words[2], 16)
                (m.errors.add if words[3] == "1" else m.errors.discard)(di)
            elif cmd == "as":
                m.reply_as = None if words[2] == "-" else wire(words[2])
            elif cmd == "password":
                m.password = bytes.fromhex(words[2])[::-1]
            elif cmd == "tripped":
                return str(m.tripped)
            elif cmd == "requests":
                return str(m.requests)
            else:
                return "error"
        return "ok"


def wire(text):
    return bytes.fromhex(text)[::-1]


def frames(read, bus, write):
    """Frames from the byte stream: wake-up bytes and noise before 68 are skipped."""
    buf = bytearray()
    while True:
        while True:
            start = buf.find(0x68)
            if start < 0:
                buf.clear()
            else:
                del buf[:start]
                if len(buf) >= 10 and buf[7] != 0x68:
                    del buf[:1]  # a 68 that does not start a frame
                    continue
                if len(buf) >= 10 and len(buf) >= 12 + buf[9]:
                    break
            chunk = read()
            if not chunk:
                return
            buf += chunk
        n = 12 + buf[9]
        frame = bytes(buf[:n])
        del buf[:n]
        if frame[-1] != 0x16:
            continue
        reply = bus.handle(frame)
        if reply:
            write(reply)


if __name__ == "__main__":
    args = sys.argv[1:]
    edition = serial_line_sim.option(args, "--edition", "2007")
    meters = serial_line_sim.option(args, "--meters", "112233445566").split(",")
    serial_line_sim.serve(Bus(edition, meters), frames, args)
