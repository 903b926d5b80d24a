#!/usr/bin/python3
"""A FATEK FBs PLC (one or more stations on one line), written from the FATEK communication
protocol manual: ASCII frames STX, station (2 hex), command (2 hex), text, check sum (2 hex: the
low byte of the sum of every character from STX on), ETX; replies carry an error code character
after the command ("0" normal, "2" illegal value, "4" illegal format or command, "A" illegal
address).

Commands served: 44 read continuous discretes, 45 write continuous discretes, 46 read continuous
registers, 47 write continuous registers, 4E loop-back test.

Discretes X, Y, M, S, T, C (4 digits). 16-bit registers R, D, F (5 digits), RT, RC (4 digits);
WX, WY, WM, WS, WT, WC are 16 discretes from the given one (a multiple of 8), low bit first.
32-bit registers DR, DD, DF (5 digits), DRT, DRC (4 digits): register n is the low word, n + 1 the
high word; DWX ... DWC are 32 discretes. A run of N registers takes consecutive registers (16-bit),
register pairs (32-bit), 16 or 32 discretes per item; at most 64 16-bit or 32 32-bit items.

  fatek_sim.py tcp HOST PORT [--stations 1,2]      listen (PORT 0: any free port)
  fatek_sim.py serial PATH [--stations 1]          serve a serial device (a pty end)

Prints "READY <port> <control port>" (serial: port 0). The control port takes one line per
connection and answers one line:
  set AREA START V...     (16-bit values for word areas, 0/1 for discretes) -> ok
  get AREA START N        -> V V ...
  delay STATION MS COUNT  the next COUNT replies of STATION go out MS late -> ok
  silent STATION 0|1      STATION stops (1) or starts (0) answering -> ok
  requests                -> the number of requests served since the start
A frame whose check sum is wrong is line noise: no reply. A station that is not served is another
PLC on the line: no reply.
"""
import threading
import time

import serial_line_sim

STX, ETX = 0x02, 0x03

DISCRETES = {"X": 256, "Y": 256, "M": 2002, "S": 1000, "T": 256, "C": 256}
REGISTERS = {"R": 6000, "D": 4096, "F": 8192, "RT": 256, "RC": 256}
WORDS_OF_DISCRETES = {"WX": "X", "WY": "Y", "WM": "M", "WS": "S", "WT": "T", "WC": "C"}
DWORDS_OF_DISCRETES = {"DWX": "X", "DWY": "Y", "DWM": "M", "DWS": "S", "DWT": "T", "DWC": "C"}
DWORDS = {"DR": "R", "DD": "D", "DF": "F", "DRT": "RT", "DRC": "RC"}
# Digits after each register name.
DIGITS = {"R": 5, "D": 5, "F": 5, "RT": 4, "RC": 4, "DR": 5, "DD": 5, "DF": 5, "DRT": 4, "DRC": 4}


class Fault(Exception):
    def __init__(self, code):
        self.code = code


class Station:
    def __init__(self):
        self.bits = {a: [0] * n for a, n in DISCRETES.items()}
        self.regs = {a: [0] * n for a, n in REGISTERS.items()}
        self.delays = []  # ms per coming reply
        self.silent = False


class Plc:
    def __init__(self, stations):
        self.stations = {s: Station() for s in stations}
        self.lock = threading.Lock()
        self.requests = 0

    # ---- operands ----

    @staticmethod
    def split(text, names):
        """The longest name in names that text starts with, and the digits after it."""
        for name in sorted(names, key=len, reverse=True):
            if text.startswith(name):
                return name, text[len(name):]
        raise Fault("4")

    @staticmethod
    def number(digits, count):
        if len(digits) < count or not digits[:count].isdigit():
            raise Fault("4")
        return int(digits[:count]), digits[count:]

    # ---- discretes ----

    def read_bit(self, st, area, n):
        bits = st.bits[area]
        if n >= len(bits):
            raise Fault("A")
        return bits[n]

    def write_bit(self, st, area, n, v):
        bits = st.bits[area]
        if n >= len(bits):
            raise Fault("A")
        bits[n] = v

    # ---- registers: (items, bits per item) ----

    def register_kind(self, text):
        names = list(REGISTERS) + list(WORDS_OF_DISCRETES) + list(DWORDS_OF_DISCRETES) + list(DWORDS)
        name, rest = self.split(text, names)
        digits = DIGITS.get(name, 4)
        n, rest = self.number(rest, digits)
        return name, n, rest

    def read_item(self, st, name, n, i):
        if name in REGISTERS:
            regs = st.regs[name]
            if n + i >= len(regs):
                raise Fault("A")
            return regs[n + i], 16
        if name in DWORDS:
            regs = st.regs[DWORDS[name]]
            at = n + 2 * i
            if at + 1 >= len(regs):
                raise Fault("A")
            return regs[at] | regs[at + 1] << 16, 32
        width = 16 if name in WORDS_OF_DISCRETES else 32
        area = WORDS_OF_DISCRETES.get(name) or DWORDS_OF_DISCRETES[name]
        if n % 8:
            raise Fault("A")
        first = n + width * i
        v = 0
        for b in range(width):
            v |= self.read_bit(st, area, first + b) << b
        return v, width

    def write_item(self, st, name, n, i, v):
        if name in REGISTERS:
            regs = st.regs[name]
            if n + i >= len(regs):
                raise Fault("A")
            regs[n + i] = v & 0xFFFF
            return
        if name in DWORDS:
            regs = st.regs[DWORDS[name]]
            at = n + 2 * i
            if at + 1 >= len(regs):
                raise Fault("A")
            regs[at], regs[at + 1] = v & 0xFFFF, v >> 16 & 0xFFFF
            return
        width = 16 if name in WORDS_OF_DISCRETES else 32
        area = WORDS_OF_DISCRETES.get(name) or DWORDS_OF_DISCRETES[name]
        if n % 8:
            raise Fault("A")
        first = n + width * i
        for b in range(width):
            self.write_bit(st, area, first + b, v >> b & 1)

    def width_of(self, name):
        return 32 if name in DWORDS or name in DWORDS_OF_DISCRETES else 16

    # ---- commands ----

    def serve(self, st, command, text):
        if command == "44":
            count = self.count(text[:2], 256)
            area, rest = self.split(text[2:], DISCRETES)
            n, rest = self.number(rest, 4)
            if rest:
                raise Fault("4")
            return "".join(str(self.read_bit(st, area, n + i)) for i in range(count))
        if command == "45":
            count = self.count(text[:2], 256)
            area, rest = self.split(text[2:], DISCRETES)
            n, rest = self.number(rest, 4)
            if len(rest) != count or any(c not in "01" for c in rest):
                raise Fault("4")
            for i in range(count):
                self.read_bit(st, area, n + i)  # every address checked before any write
            for i, c in enumerate(rest):
                self.write_bit(st, area, n + i, int(c))
            return ""
        if command == "46":
            name, n, rest = self.register_kind(text[2:])
            limit = 32 if self.width_of(name) == 32 else 64
            count = self.count(text[:2], limit)
            if rest:
                raise Fault("4")
            out = []
            for i in range(count):
                v, width = self.read_item(st, name, n, i)
                out.append(("%08X" if width == 32 else "%04X") % v)
            return "".join(out)
        if command == "47":
            name, n, rest = self.register_kind(text[2:])
            width = self.width_of(name)
            count = self.count(text[:2], 32 if width == 32 else 64)
            size = width // 4
            if len(rest) != count * size:
                raise Fault("4")
            try:
                values = [int(rest[i * size:(i + 1) * size], 16) for i in range(count)]
            except ValueError:
                raise Fault("2")
            for i in range(count):
                self.read_item(st, name, n, i)
            for i, v in enumerate(values):
                self.write_item(st, name, n, i, v)
            return ""
        if command == "4E":
            return text
        raise Fault("4")

    @staticmethod
    def count(text, limit):
        try:
            n = int(text, 16)
        except ValueError:
            raise Fault("4")
        if n < 1 or n > limit:
            raise Fault("2")
        return n

    def handle(self, frame):
        """A request frame (STX ... ETX) -> (delay seconds, reply bytes) or None."""
        text = frame.decode("latin-1")
        if len(text) < 8:
            return None
        body, cs = text[:-3], text[-3:-1]
        if "%02X" % (sum(frame[:-3]) & 0xFF) != cs:
            return None
        try:
            station = int(body[1:3], 16)
        except ValueError:
            return None
        command, data = body[3:5], body[5:]
        with self.lock:
            st = self.stations.get(station)
            if st is None or st.silent:
                return None
            self.requests += 1
            try:
                reply = body[1:5] + "0" + self.serve(st, command, data)
            except Fault as f:
                reply = body[1:5] + f.code
            delay = st.delays.pop(0) / 1000.0 if st.delays else 0.0
        out = "\x02" + reply
        out += "%02X" % (sum(out.encode("latin-1")) & 0xFF) + "\x03"
        return delay, out.encode("latin-1")

    # ---- control ----

    def control(self, line):
        words = line.split()
        with self.lock:
            if not words:
                return "error"
            if words[0] == "requests":
                return str(self.requests)
            if words[0] == "delay":
                st = self.stations[int(words[1])]
                st.delays += [int(words[2])] * int(words[3])
                return "ok"
            if words[0] == "silent":
                self.stations[int(words[1])].silent = words[2] == "1"
                return "ok"
            station = next(iter(self.stations.values()))
            area, start = words[1], int(words[2])
            if "@" in area:  # AREA@STATION
                area, s = area.split("@")
                station = self.stations[int(s)]
            store = station.bits if area in DISCRETES else station.regs
            if words[0] == "set":
                for i, v in enumerate(words[3:]):
                    store[area][start + i] = int(v, 0)
                return "ok"
            if words[0] == "get":
                return " ".join(str(v) for v in store[area][start:start + int(words[3])])
        return "error"


def frames(read, plc, write):
    """Requests from read() (bytes, b"" at the end) answered through write()."""
    buf = bytearray()
    while True:
        chunk = read()
        if not chunk:
            return
        buf += chunk
        while True:
            start = buf.find(STX)
            if start < 0:
                buf.clear()
                break
            end = buf.find(ETX, start)
            if end < 0:
                del buf[:start]
                break
            frame = bytes(buf[start:end + 1])
            del buf[:end + 1]
            answer = plc.handle(frame)
            if answer:
                delay, reply = answer
                if delay:
                    time.sleep(delay)
                write(reply)


if __name__ == "__main__":
    serial_line_sim.main(Plc, frames, "--stations", [1])
