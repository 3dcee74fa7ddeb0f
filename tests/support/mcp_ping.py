"""A ping to the korvidane binary's MCP server over a raw keep-alive socket, for
tests that watch that server at its bounds: the request's bytes, and whether
the ping's answer comes back whole."""
import json

PING = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
REQUEST = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Accept: application/json, text/event-stream\r\nContent-Length: %d\r\n\r\n" % len(PING)) + PING


def read_answer(sock, timeout=5):
    """One HTTP answer (status line, headers, Content-Length body) as (status
    line, body); None when the connection ends, or stays silent for `timeout`
    seconds, before it is whole."""
    got = b""
    sock.settimeout(timeout)
    try:
        while b"\r\n\r\n" not in got:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            got += chunk
        head, body = got.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            body += chunk
    except OSError:
        return None
    return head.split(b"\r\n", 1)[0], body


def ask(sock, timeout=5):
    """Sends a ping on `sock` and returns whether the ping's answer came back."""
    try:
        sock.sendall(REQUEST)
    except OSError:
        return False
    answer = read_answer(sock, timeout)
    return answer is not None and answer[0] == b"HTTP/1.1 200 OK" and json.loads(answer[1]) == {
        "id": 1, "jsonrpc": "2.0", "result": {}}
