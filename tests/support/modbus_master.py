"""A Modbus TCP master for tests that watch a server-mode connection from outside:
one read of holding register 0 of unit 1, and a thread that keeps reading it (or
keeps asking any other server its own question)."""
import socket
import struct
import threading


def read_exactly(sock, size, what):
    got = b""
    while len(got) < size:
        try:
            chunk = sock.recv(size - len(got))
        except ConnectionResetError:
            chunk = b""
        except socket.timeout:
            raise AssertionError("%s: no reply within 5 s" % what) from None
        if not chunk:
            raise AssertionError("%s: the server closed the connection" % what)
        got += chunk
    return got


def modbus_read(sock, transaction, what):
    """Reads holding register 0 of unit 1 and checks the whole reply."""
    request = struct.pack(">HHHBBHH", transaction & 0xFFFF, 0, 6, 1, 3, 0, 1)
    sock.sendall(request)
    header = read_exactly(sock, 6, what)
    body = read_exactly(sock, struct.unpack(">H", header[4:6])[0], what)
    if header[:4] != request[:4] or body[:2] != b"\x01\x03":
        raise AssertionError("%s: the reply is %s" % (what, (header + body).hex()))


class PollingMaster(threading.Thread):
    """A master that reads the register every `period` seconds over one
    connection until stopped; `polls` counts the answers, `fault` says why it
    could not go on. `exchange(sock, n, what)` asks another question instead
    (and raises AssertionError or OSError when the answer is not there)."""

    def __init__(self, port, period, exchange=modbus_read):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.period = period
        self.exchange = exchange
        self.stopping = threading.Event()
        self.polls = 0
        self.fault = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.exchange(self.sock, self.polls, "poll %d of the polling master" % (self.polls + 1))
                self.polls += 1
                self.stopping.wait(self.period)
        except (AssertionError, OSError) as e:
            self.fault = str(e)

    def stop(self):
        self.stopping.set()
        self.join(10)
        self.sock.close()
