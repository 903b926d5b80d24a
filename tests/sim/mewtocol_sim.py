#!/usr/bin/python3
"""A Panasonic FP-series PLC speaking MEWTOCOL-COM, one or more stations on one line, written from
Panasonic's MEWTOCOL-COM command reference. Command frame: "%", station (2 decimal digits, "FF"
for all), "#", command (3 or 2 letters), text, BCC (2 hex digits: the exclusive OR of every
character from "%" through the text; "**" skips the check), CR. Normal response: "%", station,
"$", the command's first two letters, data, BCC, CR. Error response: "%", station, "!", error
code (2 digits), BCC, CR.

Error codes: 40 BCC error, 41 format error, 42 command not supported, 61 data error (an address
outside the area, a contact that cannot be written).

Commands served:
  RCS  read one contact          area, address (3 decimal digits of word, 1 hex digit of bit)
  RCP  read 1 to 8 contacts      count (1 digit), then area and address per contact
  RCC  read contacts by words    area, first and last word (4 digits each); data 4 hex digits
                                 per word, the low byte first (bit 0 of the low byte is contact 0)
  WCS  write one contact         area, address, state ("0"/"1")
  WCP  write 1 to 8 contacts     count, then area, address and state per contact
  WCC  write contacts by words   area, first and last word, 4 hex digits per word
  RD   read data words           D (DT), L (LD) or F (FL), first and last word (5 digits each);
                                 data 4 hex digits per word, the low byte first
  WD   write data words          the same, then 4 hex digits per word
Contact areas: X (inputs), Y (outputs), R (internal relays), L (link relays), T and C (timer and
counter contacts); X, T and C cannot be written. A response is sent in one frame; a request whose
response would exceed one frame (118 characters) is refused with error 41.

  mewtocol_sim.py tcp HOST PORT [--stations 1,2]      listen (PORT 0: any free port)
  mewtocol_sim.py serial PATH [--stations 1]          serve a serial device (a pty end)

Prints "READY <port> <control port>" (serial: port 0). The control port takes one line per
connection and answers one line:
  set AREA START V...     contact areas (X Y R L T C): START is the contact number word * 16 +
                          bit, values 0/1; data areas (DT LD FL): words. "@STATION" appended
                          for another station -> ok
  get AREA START N        -> V V ...
  delay STATION MS COUNT  the next COUNT responses of STATION go out MS late -> ok
  silent STATION 0|1      STATION stops (1) or starts (0) answering -> ok
  received FROM           -> the command frames received from index FROM on, without CR,
                             separated by blanks
A station that is not served is another PLC on the line: no response.
"""
import threading
import time

import serial_line_sim

CR = 0x0D
MAX_FRAME = 118

CONTACT_WORDS = {"X": 512, "Y": 512, "R": 256, "L": 128, "T": 64, "C": 64}
READ_ONLY = {"X", "T", "C"}
DATA_WORDS = {"D": 10000, "L": 256, "F": 10000}
DATA_NAMES = {"DT": "D", "LD": "L", "FL": "F"}


def bcc(text):
    x = 0
    for c in text.encode("latin-1"):
        x ^= c
    return "%02X" % x


def word_text(w):
    """A word as four hex digits, the low byte first."""
    return "%02X%02X" % (w & 0xFF, w >> 8 & 0xFF)


def text_word(t):
    return int(t[2:4], 16) << 8 | int(t[0:2], 16)


class Fault(Exception):
    def __init__(self, code):
        self.code = code


class Station:
    def __init__(self):
        self.contacts = {a: [0] * n for a, n in CONTACT_WORDS.items()}  # words
        self.data = {a: [0] * n for a, n in DATA_WORDS.items()}
        self.delays = []
        self.silent = False

    def contact(self, area, n):
        words = self.contacts[area]
        if n // 16 >= len(words):
            raise Fault("61")
        return words[n // 16] >> (n % 16) & 1

    def set_contact(self, area, n, v):
        words = self.contacts[area]
        if n // 16 >= len(words):
            raise Fault("61")
        if v:
            words[n // 16] |= 1 << (n % 16)
        else:
            words[n // 16] &= ~(1 << (n % 16)) & 0xFFFF


def digits(text, at, n):
    part = text[at:at + n]
    if len(part) != n or not part.isdigit():
        raise Fault("41")
    return int(part)


def contact_address(text, at):
    """Area letter and contact number at text[at:]: the area, 3 decimal digits, 1 hex digit."""
    area = text[at:at + 1]
    if area not in CONTACT_WORDS:
        raise Fault("41")
    word = digits(text, at + 1, 3)
    bit = text[at + 4:at + 5]
    if len(bit) != 1 or bit not in "0123456789ABCDEF":
        raise Fault("41")
    return area, word * 16 + int(bit, 16), at + 5


def state(text, at):
    s = text[at:at + 1]
    if s not in ("0", "1"):
        raise Fault("41")
    return int(s), at + 1


class Plc:
    def __init__(self, stations):
        self.stations = {s: Station() for s in stations}
        self.lock = threading.Lock()
        self.received = []

    def serve(self, st, command, text):
        """(response code, data) of a command."""
        if command.startswith("RCS"):
            area, n, at = contact_address(text, 0)
            if at != len(text):
                raise Fault("41")
            return "RC", str(st.contact(area, n))
        if command.startswith("RCP") or command.startswith("WCP"):
            count = digits(text, 0, 1)
            if count < 1 or count > 8:
                raise Fault("41")
            at, out, writes = 1, "", []
            for _ in range(count):
                area, n, at = contact_address(text, at)
                if command.startswith("RCP"):
                    out += str(st.contact(area, n))
                else:
                    v, at = state(text, at)
                    writes.append((area, n, v))
            if at != len(text):
                raise Fault("41")
            for area, n, v in writes:
                if area in READ_ONLY:
                    raise Fault("61")
                st.contact(area, n)
            for area, n, v in writes:
                st.set_contact(area, n, v)
            return ("RC", out) if command.startswith("RCP") else ("WC", "")
        if command.startswith("WCS"):
            area, n, at = contact_address(text, 0)
            v, at = state(text, at)
            if at != len(text):
                raise Fault("41")
            if area in READ_ONLY:
                raise Fault("61")
            st.set_contact(area, n, v)
            return "WC", ""
        if command.startswith("RCC") or command.startswith("WCC"):
            area = text[0:1]
            if area not in CONTACT_WORDS:
                raise Fault("41")
            first, last = digits(text, 1, 4), digits(text, 5, 4)
            words = st.contacts[area]
            if last < first or last >= len(words):
                raise Fault("61")
            if command.startswith("RCC"):
                if len(text) != 9:
                    raise Fault("41")
                return "RC", "".join(word_text(w) for w in words[first:last + 1])
            data = text[9:]
            if len(data) != (last - first + 1) * 4:
                raise Fault("41")
            if area in READ_ONLY:
                raise Fault("61")
            try:
                values = [text_word(data[i:i + 4]) for i in range(0, len(data), 4)]
            except ValueError:
                raise Fault("41")
            words[first:last + 1] = values
            return "WC", ""
        if command.startswith("RD") or command.startswith("WD"):
            area = command[2:3]
            if area not in DATA_WORDS:
                raise Fault("41")
            first, last = digits(text, 0, 5), digits(text, 5, 5)
            words = st.data[area]
            if last < first or last >= len(words):
                raise Fault("61")
            if command.startswith("RD"):
                if len(text) != 10:
                    raise Fault("41")
                return "RD", "".join(word_text(w) for w in words[first:last + 1])
            data = text[10:]
            if len(data) != (last - first + 1) * 4:
                raise Fault("41")
            try:
                values = [text_word(data[i:i + 4]) for i in range(0, len(data), 4)]
            except ValueError:
                raise Fault("41")
            words[first:last + 1] = values
            return "WD", ""
        raise Fault("42")

    def handle(self, text):
        """A command frame without its CR -> (delay seconds, response) or None."""
        if len(text) < 8 or text[0] != "%" or text[3] != "#":
            return None
        body, got = text[:-2], text[-2:]
        name = body[1:3]
        try:
            number = 255 if name == "FF" else int(name)
        except ValueError:
            return None
        with self.lock:
            self.received.append(text)
            st = self.stations.get(number)
            if st is None or st.silent:
                return None
            head = "%" + name
            # The command: three letters for contact commands, two and the area for data.
            rest = body[4:]
            command = rest[:3]
            text_part = rest[3:]
            if got != "**" and bcc(body) != got:
                reply = head + "!40"
            else:
                try:
                    code, data = self.serve(st, command, text_part)
                    reply = head + "$" + code + data
                    if len(reply) + 3 > MAX_FRAME:
                        reply = head + "!41"
                except Fault as f:
                    reply = head + "!" + f.code
            delay = st.delays.pop(0) / 1000.0 if st.delays else 0.0
        return delay, reply + bcc(reply) + "\r"

    def control(self, line):
        words = line.split()
        with self.lock:
            if not words:
                return "error"
            if words[0] == "received":
                return " ".join(self.received[int(words[1]):])
            if words[0] == "delay":
                self.stations[int(words[1])].delays += [int(words[2])] * int(words[3])
                return "ok"
            if words[0] == "silent":
                self.stations[int(words[1])].silent = words[2] == "1"
                return "ok"
            st = next(iter(self.stations.values()))
            area, start = words[1], int(words[2])
            if "@" in area:
                area, s = area.split("@")
                st = self.stations[int(s)]
            if words[0] == "set":
                for i, v in enumerate(words[3:]):
                    if area in CONTACT_WORDS:
                        st.set_contact(area, start + i, int(v, 0))
                    else:
                        st.data[DATA_NAMES[area]][start + i] = int(v, 0) & 0xFFFF
                return "ok"
            if words[0] == "get":
                n = int(words[3])
                if area in CONTACT_WORDS:
                    return " ".join(str(st.contact(area, start + i)) for i in range(n))
                return " ".join(str(v) for v in st.data[DATA_NAMES[area]][start:start + n])
        return "error"


def frames(read, plc, write):
    buf = bytearray()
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
            start = text.find("%")
            if start < 0:
                continue
            answer = plc.handle(text[start:])
            if answer:
                delay, out = answer
                if delay:
                    time.sleep(delay)
                write(out.encode("latin-1"))


if __name__ == "__main__":
    serial_line_sim.main(Plc, frames, "--stations", [1], (KeyError, ValueError, IndexError, Fault))
