"""A browser's side of the local access server's WebSocket, on Debian's python3-websockets.

  local_clients.py session <port> <cookie> <origin>
      challenge, "auth-local", ready, one request; then every message until the close, one
      JSON line each, and "closed <code>" at the end.
  local_clients.py hold <port> <cookie> <origin> <count> <release file>
      opens <count> sockets, prints "open <count>", holds them until <release file> exists.
"""
import asyncio
import json
import os
import sys
import uuid

import websockets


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


async def hold(port, cookie, origin, count, release):
    sockets = [await connect(port, cookie, origin) for _ in range(count)]
    say(f"open {len(sockets)}")
    while not os.path.exists(release):
        await asyncio.sleep(0.05)
    for socket in sockets:
        await socket.close()


def main(argv):
    if argv[1] == "session":
        asyncio.run(session(int(argv[2]), argv[3], argv[4]))
    elif argv[1] == "hold":
        asyncio.run(hold(int(argv[2]), argv[3], argv[4], int(argv[5]), argv[6]))


if __name__ == "__main__":
    main(sys.argv)
