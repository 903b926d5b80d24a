"""What the serial-line PLC simulators of this folder share: the control port (one line in, one
line out per connection), serving TCP connections or a serial device (a pty end), and the command
line:

  SCRIPT tcp HOST PORT [FLAG 1,2]      listen (PORT 0: any free port)
  SCRIPT serial PATH [FLAG 1]          serve a serial device

It prints "READY <port> <control port>" (serial: port 0) once it serves.
"""
import os
import socket
import sys
import termios
import threading
import tty


def serve_control(sock, plc, errors):
    while True:
        conn, _ = sock.accept()
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            try:
                answer = plc.control(data.decode())
            except errors:
                answer = "error"
            conn.sendall((answer + "\n").encode())


def serve_tcp(sock, plc, frames):
    def one(conn):
        with conn:
            try:
                frames(lambda: conn.recv(4096), plc, conn.sendall)
            except OSError:
                pass

    while True:
        conn, _ = sock.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def option(args, name, default):
    """The value after name in args (both taken out), or default."""
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def main(make_plc, frames, flag, default, errors=(KeyError, ValueError, IndexError)):
    """make_plc(stations) is the PLC; frames(read, plc, write) answers a connection's frames;
    flag names the option that lists the stations served (default when absent)."""
    args = sys.argv[1:]
    stations = option(args, flag, None)
    plc = make_plc(default if stations is None else [int(s) for s in stations.split(",")])
    serve(plc, frames, args, errors)


def serve(plc, frames, args, errors=(KeyError, ValueError, IndexError)):
    """Serves plc as args (the command line less its options) say, with its control port."""
    control = socket.socket()
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind(("127.0.0.1", 0))
    control.listen(16)
    threading.Thread(target=serve_control, args=(control, plc, errors), daemon=True).start()
    if args[0] == "tcp":
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((args[1], int(args[2])))
        sock.listen(16)
        print("READY %d %d" % (sock.getsockname()[1], control.getsockname()[1]), flush=True)
        serve_tcp(sock, plc, frames)
    else:
        fd = os.open(args[1], os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        print("READY 0 %d" % control.getsockname()[1], flush=True)

        def write(data):
            while data:
                data = data[os.write(fd, data):]

        frames(lambda: os.read(fd, 4096), plc, write)
