"""A browser's side of the local access server's WebSocket, on Debian's python3-websockets.

  local_clients.py session <port> <cookie> <origin>
      challenge, "auth-local", ready, one request; then every message until the close, one
      JSON line each, and "closed <code>" at the end.
  local_clients.py first <port> <cookie> <origin> <message>
      challenge, then <message> (JSON) in place of "auth-local"; every message until the
      close, one JSON line each, and "closed <code>" at the end.
  local_clients.py hold <port> <cookie> <origin> <count> <release file>
      opens <count> sockets, prints "open <count>", holds them until <release file> exists.
  local_clients.py pings|messages <port> <cookie> <origin> <seconds>
      after "ready", pings, or requests whose echo is a 6 MB reply, sent for <seconds> and
      never read; prints {"status":101,"cut":s,"sent":n}, "cut" when the server ended the
      connection (null when it still stood).
"""
import asyncio
import json
import os
import socket
import sys
import time
import uuid

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_clients import frame, parse_frame  # noqa: E402


def connect(port, cookie, origin):
    return websockets.connect(f"ws://127.0.0.1:{port}/local/ws", origin=origin,
                              extra_headers=[("Cookie", cookie)], max_size=None)


def say(line):
    print(line, flush=True)


async def session(port, cookie, origin):
    async with connect(port, cookie, origin) as socket:
        challenge = json.loads(await asyncio.wait_for(socket.recv(), 10))
        say(json.dumps(challenge))
        await socket.send(json.dumps({"type": "auth-local"}))
        ready = json.loads(await asyncio.wait_for(socket.recv(), 10))
        say(json.dumps(ready))
        await socket.send(json.dumps({"id": str(uuid.uuid4()), "path": "library/ping", "body": {},
                                      "context": None, "epoch": ready.get("epoch"), "seq": 1}))
        try:
            while True:
                say(await asyncio.wait_for(socket.recv(), 20))
        except websockets.ConnectionClosed as closed:
            say(f"closed {closed.code}")


async def first(port, cookie, origin, message):
    async with connect(port, cookie, origin) as socket:
        say(await asyncio.wait_for(socket.recv(), 10))
        await socket.send(message)
        try:
            while True:
                say(await asyncio.wait_for(socket.recv(), 20))
        except websockets.ConnectionClosed as closed:
            say(f"closed {closed.code}")


async def hold(port, cookie, origin, count, release):
    sockets = [await connect(port, cookie, origin) for _ in range(count)]
    say(f"open {len(sockets)}")
    while not os.path.exists(release):
        await asyncio.sleep(0.05)
    for socket in sockets:
        await socket.close()


def flood(port, cookie, origin, seconds, kind):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # Little room for answers.
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall((f"GET /local/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: {origin}\r\n"
                  f"Cookie: {cookie}\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(4096)
    head, data = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ")[1])

    def message():
        nonlocal data
        while True:
            parsed = parse_frame(data)
            if parsed is not None:
                data = parsed[2]
                return json.loads(parsed[1])
            data += sock.recv(65536)

    message()  # The challenge.
    sock.sendall(frame(json.dumps({"type": "auth-local"}).encode()))
    epoch = message()["epoch"]
    seq = 0

    def next_frame():
        nonlocal seq
        if kind == "pings":
            return frame(b"p" * 125, 9) * 16
        seq += 1
        request = {"seq": seq, "id": str(uuid.uuid4()), "epoch": epoch, "path": "library/ping",
                   "body": {"text": "a" * 6_000_000}}
        return frame(json.dumps(request).encode())

    started, sent, cut = time.time(), 0, None
    sock.settimeout(1)
    pending = memoryview(next_frame())
    while time.time() - started < seconds:
        try:
            pending = pending[sock.send(pending):]
        except (socket.timeout, TimeoutError):
            continue
        except OSError:
            cut = time.time() - started
            break
        if not pending:
            sent += 16 if kind == "pings" else 1
            pending = memoryview(next_frame())
    sock.close()
    return {"status": status, "cut": cut, "sent": sent}


def main(argv):
    if argv[1] == "session":
        asyncio.run(session(int(argv[2]), argv[3], argv[4]))
    elif argv[1] == "first":
        asyncio.run(first(int(argv[2]), argv[3], argv[4], argv[5]))
    elif argv[1] == "hold":
        asyncio.run(hold(int(argv[2]), argv[3], argv[4], int(argv[5]), argv[6]))
    elif argv[1] in ("pings", "messages"):
        print(json.dumps(flood(int(argv[2]), argv[3], argv[4], float(argv[5]), argv[1])))


if __name__ == "__main__":
    main(sys.argv)
