#!/usr/bin/python3
"""An Omron C-series PLC speaking Host Link (C-mode), one or more units on one line, written from
Omron's Host Link command reference. Command frame: "@", unit number (2 decimal digits), header
code (2 letters), text, FCS (2 hex digits: the exclusive OR of every character from "@" through the
text), "*" and CR. Response: "@", unit, header code, end code (2 digits), text, FCS, "*" CR.

End codes: 00 normal completion, 13 FCS error, 14 format error, 15 entry number data error (an
address or count outside the area), 18 frame length error. An unknown header code is answered
with the header code "IC" and no end code.

Commands served (text: beginning word, 4 digits; number of words, 4 digits; write data 4 hex
digits per word):
  RR/WR  IR/SR area (CIO)      RL/WL  LR area      RH/WH  HR area
  RC/WC  timer/counter PV      RD/WD  DM area      RJ/WJ  AR area
  RG     timer/counter completion flags (one character "0"/"1" per flag; no write command)
  TS     test: the text is echoed back
A response longer than one frame (131 characters) is split: the first frame carries 30 words,
every further frame up to 31; each frame but the last ends with its FCS and CR only (a delimiter)
and the next is sent when the host sends a CR; the last ends with FCS "*" CR.

  hostlink_sim.py tcp HOST PORT [--units 0,1]      listen (PORT 0: any free port)
  hostlink_sim.py serial PATH [--units 0]          serve a serial device (a pty end)

Prints "READY <port> <control port>" (serial: port 0). The control port takes one line per
connection and answers one line:
  set AREA START V...     (AREA: R L H C D J or G, "@UNIT" appended for another unit) -> ok
  get AREA START N        -> V V ...
  delay UNIT MS COUNT     the next COUNT responses of UNIT go out MS late -> ok
  silent UNIT 0|1         UNIT stops (1) or starts (0) answering -> ok
  requests                -> the number of command frames served since the start
  received FROM           -> the command frames received from index FROM on, without their
                             "*" CR, separated by blanks
A unit that is not served is another PLC on the line: no response.
"""
import threading
import time

import serial_line_sim

CR = 0x0D

# Words per area.
AREAS = {"R": 512, "L": 64, "H": 100, "C": 512, "D": 10000, "J": 28}
FLAGS = 512  # timer/counter completion flags
FIRST_FRAME_WORDS = 30
NEXT_FRAME_WORDS = 31


def fcs(text):
    x = 0
    for c in text.encode("latin-1"):
        x ^= c
    return "%02X" % x


class Fault(Exception):
    def __init__(self, code):
        self.code = code


class Unit:
    def __init__(self):
        self.words = {a: [0] * n for a, n in AREAS.items()}
        self.flags = [0] * FLAGS
        self.delays = []
        self.silent = False


class Plc:
    def __init__(self, units):
        self.units = {u: Unit() for u in units}
        self.lock = threading.Lock()
        self.requests = 0
        self.received = []

    @staticmethod
    def number(text, at):
        part = text[at:at + 4]
        if len(part) != 4 or not part.isdigit():
            raise Fault("14")
        return int(part)

    def serve(self, unit, header, text):
        """The response text after the header code and end code."""
        kind, area = header[0], header[1]
        if header == "TS":
            return text
        if kind == "R" and area in AREAS:
            if len(text) != 8:
                raise Fault("14")
            first, count = self.number(text, 0), self.number(text, 4)
            words = unit.words[area]
            if count < 1 or first + count > len(words):
                raise Fault("15")
            return "".join("%04X" % w for w in words[first:first + count])
        if header == "RG":
            if len(text) != 8:
                raise Fault("14")
            first, count = self.number(text, 0), self.number(text, 4)
            if count < 1 or first + count > FLAGS:
                raise Fault("15")
            return "".join(str(f) for f in unit.flags[first:first + count])
        if kind == "W" and area in AREAS:
            if len(text) < 8 or (len(text) - 4) % 4:
                raise Fault("14")
            first = self.number(text, 0)
            data = text[4:]
            try:
                values = [int(data[i:i + 4], 16) for i in range(0, len(data), 4)]
            except ValueError:
                raise Fault("14")
            words = unit.words[area]
            if first + len(values) > len(words):
                raise Fault("15")
            words[first:first + len(values)] = values
            return ""
        return None

    def handle(self, text):
        """A command frame without its CR -> (delay seconds, [response frames]) or None."""
        if len(text) < 6 or text[0] != "@" or not text.endswith("*"):
            return None
        body, got = text[:-3], text[-3:-1]
        try:
            number = int(body[1:3])
        except ValueError:
            return None
        with self.lock:
            self.received.append(text[:-1])
            unit = self.units.get(number)
            if unit is None or unit.silent:
                return None
            self.requests += 1
            header = body[3:5]
            if fcs(body) != got:
                reply = body[:5] + "13"
            elif len(text) + 1 > 131:
                reply = body[:5] + "18"
            else:
                try:
                    out = self.serve(unit, header, body[5:])
                    reply = body[:3] + "IC" if out is None else body[:5] + "00" + out
                except Fault as f:
                    reply = body[:5] + f.code
            delay = unit.delays.pop(0) / 1000.0 if unit.delays else 0.0
        return delay, self.split(reply)

    @staticmethod
    def split(reply):
        """The response in frames of at most 131 characters."""
        head = 7  # "@", unit, header code, end code
        limit = head + FIRST_FRAME_WORDS * 4
        if len(reply) + 4 <= 131:
            return [reply + fcs(reply) + "*\r"]
        frames = []
        first, rest = reply[:limit], reply[limit:]
        frames.append(first + fcs(first) + "\r")
        while rest:
            part, rest = rest[:NEXT_FRAME_WORDS * 4], rest[NEXT_FRAME_WORDS * 4:]
            frames.append(part + fcs(part) + ("\r" if rest else "*\r"))
        return frames

    def control(self, line):
        words = line.split()
        with self.lock:
            if not words:
                return "error"
            if words[0] == "requests":
                return str(self.requests)
            if words[0] == "received":
                return " ".join(self.received[int(words[1]):])
            if words[0] == "delay":
                self.units[int(words[1])].delays += [int(words[2])] * int(words[3])
                return "ok"
            if words[0] == "silent":
                self.units[int(words[1])].silent = words[2] == "1"
                return "ok"
            unit = next(iter(self.units.values()))
            area, start = words[1], int(words[2])
            if "@" in area:
                area, u = area.split("@")
                unit = self.units[int(u)]
            store = unit.flags if area == "G" else unit.words[area]
            if words[0] == "set":
                for i, v in enumerate(words[3:]):
                    store[start + i] = int(v, 0) & 0xFFFF
                return "ok"
            if words[0] == "get":
                return " ".join(str(v) for v in store[start:start + int(words[3])])
        return "error"


def frames(read, plc, write):
    """Command frames from read() (bytes, b"" at the end) answered through write(). A CR alone
    asks for the next frame of a response in several."""
    buf = bytearray()
    pending = []
    while True:
        chunk = read()
        if not chunk:
            return
        buf += chunk
        while True:
            end = buf.find(CR)
            if end < 0:
                if len(buf) > 4096:
                    buf.clear()
                break
            text = bytes(buf[:end]).decode("latin-1")
            del buf[:end + 1]
            if text == "":
                if pending:
                    write(pending.pop(0).encode("latin-1"))
                continue
            pending = []
            start = text.find("@")
            if start < 0:
                continue
            answer = plc.handle(text[start:])
            if answer:
                delay, out = answer
                if delay:
                    time.sleep(delay)
                write(out[0].encode("latin-1"))
                pending = out[1:]


if __name__ == "__main__":
    serial_line_sim.main(Plc, frames, "--units", [0])
