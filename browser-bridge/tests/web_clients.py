"""WebSocket clients of the bridge's web server, independent of its code: Debian's websockets
over HTTP/1.1 and python-h2's extended CONNECT (RFC 8441) over HTTP/2. Each command prints
one JSON object on standard output.

  web_clients.py h1 HOST PORT CA ORIGIN SIZE...     # {"status":101,"echoes":[...]}
  web_clients.py h2 HOST PORT CA ORIGIN SIZE...     # {"status":200,"connect_protocol":1,...}
  web_clients.py clients HOST PORT CA ORIGIN COUNT  # {"statuses":[...],"after_close":101}
  web_clients.py rush HOST PORT CA ORIGIN COUNT [SLOWDOWN]  # COUNT upgrades at once: {"upgraded":n}
  web_clients.py pings HOST PORT CA ORIGIN SECONDS  # {"status":101,"cut":s,"sent":n}
  web_clients.py messages HOST PORT CA ORIGIN SECONDS  # the same with 7 MiB messages
  web_clients.py h2pings HOST PORT CA ORIGIN SECONDS     # the ping flood over HTTP/2
  web_clients.py h2messages HOST PORT CA ORIGIN SECONDS  # the 7 MiB flood over HTTP/2
  web_clients.py hold PORT COUNT MARK               # COUNT idle TCP connections, held
  web_clients.py unread PORT COUNT PATH SECONDS     # COUNT GETs of PATH, answers never read
  web_clients.py steady HOST PORT CA ORIGIN MARK    # one echo, then another once MARK exists
  web_clients.py flood PORT SOURCE KIND SECONDS [HOST CA]  # one source's flood: {"opened":n,...}
  web_clients.py keep PORT SOURCE COUNT SECONDS HOST [CA]  # COUNT keep-alive clients: {"cut":n}
  web_clients.py honest PORT SECONDS HOST PATH [CA ORIGIN]  # new clients: {"failed":n,...}
  web_clients.py reconnects HOST PORT CA SECONDS < PLAN  # a paired browser: {"failed":n,...}
  web_clients.py unproved PORT SOURCE COUNT SECONDS HOST CA ORIGIN  # {"opened":n,...}

The floods never read after the 101 (over HTTP/2 the client reads the connection for the
server's frames but never gives its stream's data window back); "cut" is when the server
ended the connection or the stream (null when it still stood after SECONDS). "unread" sends
its requests over COUNT connections, keeps them open for SECONDS without reading and prints
{"sent":n}. "hold" prints {"held":n} once its connections are
open and keeps them until the file MARK exists. "steady" prints {"first":n} after its first
echo and {"second":n} (or "closed") after the echo it asks for once MARK exists.

"flood" opens 40 connections a second from the address SOURCE and holds at most 200 of them
for SECONDS: KIND "header" sends the 5-byte header of a TLS record and then nothing;
"slowloris" sends a request head one byte a second (over TLS when HOST and CA are given). It
prints {"opened":n,"refused":n,"most":n}. "keep" holds COUNT keep-alive clients from SOURCE
for SECONDS, each asking "/v1/health" (or "/local/status" without CA) every 2 s on its one
connection, and prints {"held":COUNT} once they are open and {"cut":n} at the end: the
clients whose connection ended or went unanswered. "honest" starts a new client every 0.25 s
that asks PATH on a connection of its own (TLS when CA is given) and, with ORIGIN, a new
WebSocket every 0.5 s that echoes one message; it prints {"asked":n,"failed":n,"sockets":n,
"sockets_failed":n,"reasons":[...]}.

An echo is the length of the message the server sent back, or "close <code>" when the
server closed instead.
"""

import asyncio
import json
import os
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import websockets


def tls_context(ca, alpn):
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols([alpn])
    return context


async def h1_connect(host, port, ca, origin, slowdown=1):
    return await websockets.connect(
        f"wss://{host}:{port}/v1/ws", host="127.0.0.1", port=port, server_hostname=host,
        ssl=tls_context(ca, "http/1.1"), origin=origin or None, max_size=None,
        compression=None, open_timeout=10 * slowdown, ping_interval=None)


def status_of(error):
    return getattr(error, "status_code", None) or str(error)


async def h1(host, port, ca, origin, sizes):
    try:
        ws = await h1_connect(host, port, ca, origin)
    except websockets.InvalidStatusCode as error:
        return {"status": status_of(error)}
    echoes = []
    for size in sizes:
        try:
            await ws.send("a" * size)
            echoes.append(len(await asyncio.wait_for(ws.recv(), 30)))
        except websockets.ConnectionClosed as closed:
            echoes.append(f"close {closed.code}")
            break
    await ws.close()
    return {"status": 101, "echoes": echoes}


async def clients(host, port, ca, origin, count):
    statuses, open_sockets = [], []
    for _ in range(count):
        try:
            open_sockets.append(await h1_connect(host, port, ca, origin))
            statuses.append(101)
        except websockets.InvalidStatusCode as error:
            statuses.append(status_of(error))
    await open_sockets.pop(0).close()
    after = None
    for _ in range(50):  # The server counts the closed one out as soon as it sees the close.
        try:
            open_sockets.append(await h1_connect(host, port, ca, origin))
            after = 101
            break
        except websockets.InvalidStatusCode as error:
            after = status_of(error)
            await asyncio.sleep(0.05)
    for ws in open_sockets:
        await ws.close()
    return {"statuses": statuses, "after_close": after}


async def rush(host, port, ca, origin, count, slowdown=1):
    """SLOWDOWN stretches each upgrade's time to open: a sanitized server needs longer for the
    handshakes of COUNT clients at once."""
    async def one():
        try:
            return await h1_connect(host, port, ca, origin, slowdown)
        except (websockets.InvalidStatusCode, websockets.InvalidHandshake, OSError,
                asyncio.TimeoutError):
            return None
    opened = [ws for ws in await asyncio.gather(*(one() for _ in range(count))) if ws]
    await asyncio.sleep(1.5)  # Held while the test looks at the count.
    for ws in opened:
        await ws.close()
    return {"upgraded": len(opened)}


def frame(payload, opcode=1):
    mask = os.urandom(4)
    size = len(payload)
    if size < 126:
        header = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
    elif size <= 0xFFFF:
        header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
    else:
        header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
    masked = bytes(b ^ mask[i & 3] for i, b in enumerate(payload)) if size < 4096 else \
        (int.from_bytes(payload, "big") ^ int.from_bytes((mask * (size // 4 + 1))[:size], "big")
         ).to_bytes(size, "big")
    return header + mask + masked


def parse_frame(data):
    """(opcode, payload, rest) of the first whole unmasked frame in data, or None."""
    if len(data) < 2:
        return None
    size, offset = data[1] & 0x7F, 2
    if size == 126:
        if len(data) < 4:
            return None
        size, offset = struct.unpack("!H", data[2:4])[0], 4
    elif size == 127:
        if len(data) < 10:
            return None
        size, offset = struct.unpack("!Q", data[2:10])[0], 10
    if len(data) < offset + size:
        return None
    return data[0] & 0x0F, data[offset:offset + size], data[offset + size:]


class H2Client:
    def __init__(self, host, port, ca):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock = tls_context(ca, "h2").wrap_socket(raw, server_hostname=host)
        self.alpn = self.sock.selected_alpn_protocol()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16 << 20})
        self.conn.increment_flow_control_window(16 << 20)
        self.flush()
        self.remote_settings = {}
        self.status = None
        self.body = bytearray()  # Grows in place: a 5 MB reply comes in thousands of pieces.
        self.ended = False
        while not self.remote_settings:
            self.pump()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            self.ended = True
            return
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.remote_settings = {int(k): v.new_value for k, v in event.changed_settings.items()}
            elif isinstance(event, h2.events.ResponseReceived):
                self.status = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.DataReceived):
                self.body += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                self.ended = True
        self.flush()

    def send(self, stream, data):
        while data:
            window = min(self.conn.local_flow_control_window(stream),
                         self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pump()
                continue
            self.conn.send_data(stream, data[:window])
            data = data[window:]
            self.flush()


def h2_socket(host, port, ca, origin, sizes):
    client = H2Client(host, port, ca)
    result = {"alpn": client.alpn,
              "connect_protocol": client.remote_settings.get(0x8, 0)}
    headers = [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
               (":path", "/v1/ws"), (":authority", f"{host}:{port}"),
               ("sec-websocket-version", "13")]
    if origin:
        headers.append(("origin", origin))
    stream = client.conn.get_next_available_stream_id()
    client.conn.send_headers(stream, headers)
    client.flush()
    while client.status is None and not client.ended:
        client.pump()
    result["status"] = client.status
    if client.status != 200:
        while not client.ended:
            client.pump()
        result["body"] = client.body.decode()
        return result
    echoes = []
    for size in sizes:
        client.send(stream, frame(b"a" * size))
        parsed = parse_frame(client.body)  # The server may answer while the frame is sent.
        while parsed is None and not client.ended:
            client.pump()
            parsed = parse_frame(client.body)
        if parsed is None:
            echoes.append("ended")
            break
        opcode, payload, client.body = parsed
        if opcode == 8:
            echoes.append(f"close {struct.unpack('!H', payload[:2])[0]}")
            break
        echoes.append(len(payload))
    result["echoes"] = echoes
    return result


# A browser of the band: one WebSocket to the bridge over HTTP/1.1 (websockets) or HTTP/2
# (extended CONNECT), its P-256 key (python3-cryptography), the pairing or the presented grant,
# the proof over the challenge, then requests. Reads the plan as JSON from standard input:
#   {"version": "h1"|"h2", "origin": ..., "pair": {...} | "grant": {...}, "key": PEM|null,
#    "proof_epoch": optional other epoch, "binary": the first message as a binary one,
#    "proof_message": optional message sent in place of the proof,
#    "requests": [...], "wait": seconds after the last,
#    "mark": optional file made once the requests are answered, for the test to act then,
#    "until": optional {"type": ..., "events": [...]}: after the requests, messages are read
#    (each within the usual ten seconds) until one of that type with one of those events has
#    come, before the wait, so a slow machine's late stream is not cut off by the wait,
#    "slowdown": optional factor of every wait, for a sanitized bridge,
#    "raw": {"at": "challenge"|"prove"|"ready", "bytes": hex} sends these bytes as they are
#    in place of the browser's next message once that message has come}
# and prints {"messages": [...every message received...], "received": [wall-clock seconds of
# each], "close": the code of the bridge's close frame (null when none came), "key": PEM}.

class H1Socket:
    def __init__(self, host, port, ca, origin):
        self.loop = asyncio.new_event_loop()
        self.ws = self.loop.run_until_complete(h1_connect(host, port, ca, origin))
        self.close_code = None

    def send(self, text):
        self.loop.run_until_complete(self.ws.send(text))

    def send_binary(self, data):
        self.loop.run_until_complete(self.ws.send(data))

    def send_raw(self, data):
        self.ws.transport.write(data)

    def close(self):
        self.loop.run_until_complete(self.ws.close())
        self.loop.close()

    def receive(self, timeout):
        try:
            return self.loop.run_until_complete(asyncio.wait_for(self.ws.recv(), timeout))
        except asyncio.TimeoutError:
            return None
        except websockets.ConnectionClosed as closed:
            if closed.rcvd is not None:
                self.close_code = closed.rcvd.code
            return None


class H2Socket:
    def __init__(self, host, port, ca, origin):
        self.client = H2Client(host, port, ca)
        headers = [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "https"),
                   (":path", "/v1/ws"), (":authority", f"{host}:{port}"),
                   ("sec-websocket-version", "13"), ("origin", origin)]
        self.stream = self.client.conn.get_next_available_stream_id()
        self.client.conn.send_headers(self.stream, headers)
        self.client.flush()
        while self.client.status is None and not self.client.ended:
            self.client.pump()
        if self.client.status != 200:
            raise RuntimeError(f"status {self.client.status}")
        self.close_code = None

    def send(self, text):
        self.client.send(self.stream, frame(text.encode()))

    def send_binary(self, data):
        self.client.send(self.stream, frame(data, 2))

    def send_raw(self, data):
        self.client.send(self.stream, data)

    def close(self):
        self.client.sock.close()

    def receive(self, timeout):
        self.client.sock.settimeout(timeout)
        try:
            while True:
                parsed = parse_frame(self.client.body)
                if parsed is not None:
                    opcode, payload, self.client.body = parsed
                    if opcode == 8:
                        self.close_code = struct.unpack("!H", payload[:2])[0] \
                            if len(payload) >= 2 else None
                    return payload.decode() if opcode == 1 else None
                if self.client.ended:
                    return None
                self.client.pump()
        except (socket.timeout, TimeoutError):
            return None


def proof_of(key, challenge, payload, epoch):
    """The browser's proof of its key over the bridge's challenge and the grant's payload."""
    import base64
    import hashlib
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    text = b"\0".join([b"morvel-ws-auth-1", challenge["bridge"].encode(), epoch.encode(),
                       challenge["nonce"].encode(),
                       hashlib.sha256(payload.encode()).hexdigest().encode()])
    r, s = decode_dss_signature(key.sign(text, ec.ECDSA(hashes.SHA256())))
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def reconnects(host, port, ca, seconds):
    """A paired browser that opens a new socket every 0.5 s for SECONDS, presents its grant
    (the plan's "grant", "key" and "origin", as for "browser") and waits for "ready"."""
    from cryptography.hazmat.primitives import serialization
    plan = json.load(sys.stdin)
    key = serialization.load_pem_private_key(plan["key"].encode(), None)
    slowdown = plan.get("slowdown", 1)
    attempts, failed, reasons = 0, 0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        attempts += 1
        try:
            sock = H1Socket(host, port, ca, plan["origin"])
            try:
                def take():
                    text = sock.receive(10 * slowdown)
                    return json.loads(text) if text is not None else {}
                challenge = take()
                sock.send(json.dumps({"type": "auth", "grant": plan["grant"]}))
                prove = take()
                ready = {}
                if prove.get("type") == "prove":
                    sock.send(json.dumps({"proof": proof_of(
                        key, challenge, prove["grant"]["payload"], challenge["epoch"])}))
                    ready = take()
                if ready.get("type") != "ready":
                    failed += 1
                    reasons.append(f"{prove} {ready}"[:200])
            finally:
                sock.close()
        except (OSError, ssl.SSLError, asyncio.TimeoutError, websockets.WebSocketException,
                KeyError) as error:
            failed += 1
            reasons.append(repr(error)[:200])
        time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
    return {"attempts": attempts, "failed": failed, "reasons": reasons[:5]}


async def unproved(port, source, count, seconds, host, ca, origin):
    """COUNT WebSockets from SOURCE that never prove a key, each opened again as soon as it
    closed or was refused, for SECONDS."""
    counts = {"opened": 0, "refused": 0, "reasons": []}

    async def one():
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while loop.time() < end:
            try:
                ws = await websockets.connect(
                    f"wss://{host}:{port}/v1/ws", host="127.0.0.1", port=port,
                    server_hostname=host, ssl=tls_context(ca, "http/1.1"), origin=origin,
                    local_addr=(source, 0), compression=None, open_timeout=10,
                    ping_interval=None)
            except (OSError, ssl.SSLError, asyncio.TimeoutError,
                    websockets.WebSocketException) as error:
                counts["refused"] += 1
                if len(counts["reasons"]) < 3:
                    counts["reasons"].append(repr(error)[:120])
                await asyncio.sleep(0.02)
                continue
            counts["opened"] += 1
            try:
                await asyncio.wait_for(ws.wait_closed(), max(0.0, end - loop.time()))
            except asyncio.TimeoutError:
                pass
            await ws.close()
    await asyncio.gather(*(one() for _ in range(count)))
    return counts


def browser(host, port, ca):
    import base64
    import uuid
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    plan = json.load(sys.stdin)
    if plan.get("key"):
        key = serialization.load_pem_private_key(plan["key"].encode(), None)
    else:
        key = ec.generate_private_key(ec.SECP256R1())
    point = key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    sock = (H2Socket if plan["version"] == "h2" else H1Socket)(host, port, ca, plan["origin"])
    messages, received = [], []

    slowdown = plan.get("slowdown", 1)

    def take(timeout=10):
        text = sock.receive(timeout * slowdown)
        message = json.loads(text) if text is not None else None
        if message is not None:
            messages.append(message)
            received.append(time.time())
        return message

    raw = plan.get("raw", {})

    def send_raw_at(phase):
        """Sends the raw bytes at `phase` and reads on until the bridge ends the socket."""
        if raw.get("at") != phase:
            return False
        sock.send_raw(bytes.fromhex(raw["bytes"]))
        while take() is not None:
            pass
        return True

    challenge = take()
    if send_raw_at("challenge"):
        challenge = None
    if challenge is not None and challenge.get("type") == "challenge":
        if "pair" in plan:
            first = dict(plan["pair"])
            first.setdefault("type", "pair")
            first.setdefault("browser", plan.get("browser", str(uuid.uuid4())))
            first.setdefault("public_key", base64.b64encode(point).decode())
        else:
            first = {"type": plan.get("type", "auth"), "grant": plan.get("grant")}
        if plan.get("binary"):
            sock.send_binary(json.dumps(first).encode())
        else:
            sock.send(json.dumps(first))
        prove = take()
        if send_raw_at("prove"):
            prove = None
        if prove is not None and prove.get("type") == "prove":
            proof = proof_of(key, challenge, prove["grant"]["payload"],
                             plan.get("proof_epoch", challenge["epoch"]))
            sock.send(json.dumps(plan.get("proof_message", {"proof": proof})))
            ready = take()
            if send_raw_at("ready"):
                ready = None
            if ready is not None and ready.get("type") == "ready":
                for seq, request in enumerate(plan.get("requests", []), start=1):
                    if isinstance(request, dict):
                        request = dict(request)
                        request.setdefault("seq", seq)
                        request.setdefault("epoch", ready["epoch"])
                        request.setdefault("id", str(uuid.uuid4()))
                        request.setdefault("body", {})
                        sock.send(json.dumps(request))
                    else:
                        sock.send(request.replace("EPOCH", ready["epoch"]))
                    if take() is None:
                        break
                if plan.get("mark"):
                    open(plan["mark"], "w").close()
    until = plan.get("until")
    if until:
        def arrived():
            return any(isinstance(message, dict) and message.get("type") == until["type"]
                       and message.get("event") in until["events"] for message in messages)
        while not arrived() and take() is not None:
            pass
    while take(plan.get("wait", 0.3)) is not None:
        pass
    sock.close()
    print(json.dumps({"messages": messages, "received": received, "close": sock.close_code,
                      "key": key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()).decode()}))


def flood(host, port, ca, origin, seconds, payload, opcode):
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # Little room for answers.
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    sock = tls_context(ca, "http/1.1").wrap_socket(raw, server_hostname=host)
    sock.sendall((f"GET /v1/ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: {origin}\r\n\r\n"
                  ).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    status = int(head.split(b" ")[1])
    one = frame(payload, opcode)
    started, sent, cut = time.time(), 0, None
    sock.settimeout(1)
    while time.time() - started < seconds:
        try:
            sock.sendall(one)
            sent += 1
        except (socket.timeout, TimeoutError, ssl.SSLWantWriteError):
            continue
        except (OSError, ssl.SSLError):
            cut = time.time() - started
            break
    sock.close()
    return {"status": status, "cut": cut, "sent": sent}


def h2_flood(host, port, ca, origin, seconds, payload, opcode):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock = tls_context(ca, "h2").wrap_socket(raw, server_hostname=host)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()  # The default window of 65,535 bytes, never given back.
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "CONNECT"), (":protocol", "websocket"),
                               (":scheme", "https"), (":path", "/v1/ws"),
                               (":authority", f"{host}:{port}"), ("sec-websocket-version", "13"),
                               ("origin", origin)])
    sock.sendall(conn.data_to_send())
    state = {"status": None, "ended": False, "how": None}
    out = bytearray()  # Bytes for the server not yet taken by the socket.
    chunk = None       # A write the socket did not take yet: retried as it was.

    def flush():
        nonlocal chunk
        sock.settimeout(0.2)
        try:
            while out:
                if chunk is None:
                    chunk = bytes(out[:65536])
                written = sock.send(chunk)
                del out[:written]
                chunk = None
        except (socket.timeout, TimeoutError, BlockingIOError, ssl.SSLWantWriteError,
                ssl.SSLWantReadError):
            pass

    def pump(timeout):
        sock.settimeout(timeout)
        try:
            data = sock.recv(65536)
        except (socket.timeout, TimeoutError, BlockingIOError, ssl.SSLWantReadError,
                ssl.SSLWantWriteError):
            return
        if not data:
            state["ended"], state["how"] = True, "closed"
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                state["status"] = int(dict(event.headers)[b":status"])
            elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded,
                                    h2.events.ConnectionTerminated)):
                state["ended"], state["how"] = True, type(event).__name__
        out.extend(conn.data_to_send())  # Settings and ping acknowledgements; never a window.

    started = time.time()
    while state["status"] is None and not state["ended"] and time.time() - started < 10:
        pump(1)
    one = frame(payload, opcode)
    sent, cut, offset = 0, None, 0
    started = time.time()
    try:
        while time.time() - started < seconds and not state["ended"]:
            if out:
                flush()
                pump(0)
                continue
            window = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
            if window <= 0:
                pump(0.2)
                continue
            conn.send_data(stream, one[offset:offset + window])
            out.extend(conn.data_to_send())
            offset += window
            if offset >= len(one):
                offset, sent = 0, sent + 1
            pump(0)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError) as error:
        state["ended"], state["how"] = True, type(error).__name__
    if state["ended"]:
        cut = time.time() - started
    sock.close()
    return {"status": state["status"], "cut": cut, "sent": sent, "how": state["how"]}


def unread(port, count, path, seconds):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    held, sent = [], 0
    for _ in range(count):
        one = socket.socket()
        one.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # Little room for answers.
        one.settimeout(5)
        try:
            one.connect(("127.0.0.1", port))
            one.sendall(request)
            sent += 1
        except OSError:
            pass
        held.append(one)
    time.sleep(seconds)
    for one in held:
        one.close()
    return {"sent": sent}


def wait_for(mark):
    for _ in range(1200):
        if os.path.exists(mark):
            return
        time.sleep(0.05)


async def steady(host, port, ca, origin, mark):
    ws = await h1_connect(host, port, ca, origin)
    await ws.send("a")
    print(json.dumps({"first": len(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, wait_for, mark)
    try:
        await ws.send("bb")
        print(json.dumps({"second": len(await asyncio.wait_for(ws.recv(), 10))}), flush=True)
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        print(json.dumps({"second": "closed"}), flush=True)
    await ws.close()


def hold(port, count, mark):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(count):
        try:
            one = socket.socket()
            one.setblocking(False)
            one.connect_ex(("127.0.0.1", port))
            held.append(one)
        except OSError:
            break
    time.sleep(0.5)  # The last connects complete.
    print(json.dumps({"held": len(held)}), flush=True)
    wait_for(mark)
    for one in held:
        one.close()


def raise_file_limit():
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def open_from(port, source, host=None, ca=None):
    tls = {"ssl": tls_context(ca, "http/1.1"), "server_hostname": host} if ca else {}
    return await asyncio.wait_for(asyncio.open_connection(
        "127.0.0.1", port, local_addr=(source, 0), **tls), 10)


async def flood_source(port, source, kind, seconds, host=None, ca=None):
    raise_file_limit()
    counts = {"opened": 0, "refused": 0, "most": 0}
    live = set()

    async def one():
        try:
            reader, writer = await open_from(port, source, host, ca if kind == "slowloris" else None)
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            counts["refused"] += 1
            return
        counts["opened"] += 1
        try:
            if kind == "header":
                writer.write(b"\x16\x03\x01\x02\x00")
                await reader.read(1)  # Until the server ends it.
                return
            head = f"GET /v1/health HTTP/1.1\r\nHost: {host or source}\r\nX-Slow: ".encode()
            step = 0
            while True:
                writer.write(head[step:step + 1] if step < len(head) else b"a")
                step += 1
                await writer.drain()
                try:
                    if not await asyncio.wait_for(reader.read(1), 1.0):
                        return  # The server ended it.
                    return  # An answer: the head was refused.
                except asyncio.TimeoutError:
                    continue
        except (OSError, ssl.SSLError):
            pass
        finally:
            writer.close()

    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while loop.time() < end:
        if len(live) < 200:
            task = asyncio.create_task(one())
            live.add(task)
            task.add_done_callback(live.discard)
        counts["most"] = max(counts["most"], len(live))
        await asyncio.sleep(1 / 40)
    for task in list(live):
        task.cancel()
    await asyncio.gather(*live, return_exceptions=True)
    return counts


async def http_get(reader, writer, host, path, close):
    connection = "close" if close else "keep-alive"
    writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: {connection}\r\n\r\n"
                 .encode())
    await writer.drain()
    status = await asyncio.wait_for(reader.readline(), 10)
    length = 0
    while True:
        line = await asyncio.wait_for(reader.readline(), 10)
        if line in (b"\r\n", b""):
            break
        name, _, value = line.decode().partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    await asyncio.wait_for(reader.readexactly(length), 10)
    return status.split(b" ")[1:2] == [b"200"]


async def keep(port, source, count, seconds, host, ca=None):
    raise_file_limit()
    path = "/v1/health" if ca else "/local/status"
    opened = [await open_from(port, source, host, ca) for _ in range(count)]
    print(json.dumps({"held": len(opened)}), flush=True)

    async def one(reader, writer):
        end = asyncio.get_running_loop().time() + seconds
        try:
            while asyncio.get_running_loop().time() < end:
                if not await http_get(reader, writer, host, path, False):
                    return 1
                await asyncio.sleep(2)
            return 0
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                ValueError, IndexError):
            return 1
        finally:
            writer.close()
    cut = await asyncio.gather(*(one(reader, writer) for reader, writer in opened))
    return {"cut": sum(cut)}


async def honest(port, seconds, host, path, ca=None, origin=None):
    reasons = []

    async def ask():
        try:
            reader, writer = await open_from(port, "127.0.0.1", host, ca)
            try:
                return await http_get(reader, writer, host, path, True)
            finally:
                writer.close()
        except (OSError, ssl.SSLError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                ValueError, IndexError) as error:
            reasons.append(f"ask: {error!r}")
            return False

    async def echo_once():
        try:
            ws = await h1_connect(host, port, ca, origin)
            await ws.send("abc")
            echoed = await asyncio.wait_for(ws.recv(), 10)
            await ws.close()
            return len(echoed) == 3
        except (OSError, ssl.SSLError, asyncio.TimeoutError, websockets.WebSocketException) \
                as error:
            reasons.append(f"socket: {error!r}")
            return False

    asks, sockets = [], []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    tick = 0
    while loop.time() < end:
        asks.append(asyncio.create_task(ask()))
        if origin and tick % 2 == 0:
            sockets.append(asyncio.create_task(echo_once()))
        tick += 1
        await asyncio.sleep(0.25)
    asked = await asyncio.gather(*asks)
    echoed = await asyncio.gather(*sockets)
    return {"asked": len(asked), "failed": asked.count(False), "sockets": len(echoed),
            "sockets_failed": echoed.count(False), "reasons": reasons[:5]}


def main(argv):
    if argv[1] == "flood":
        print(json.dumps(asyncio.run(flood_source(int(argv[2]), argv[3], argv[4],
                                                  float(argv[5]), *argv[6:8]))), flush=True)
        return
    if argv[1] == "keep":
        print(json.dumps(asyncio.run(keep(int(argv[2]), argv[3], int(argv[4]), float(argv[5]),
                                          *argv[6:8]))), flush=True)
        return
    if argv[1] == "honest":
        print(json.dumps(asyncio.run(honest(int(argv[2]), float(argv[3]), argv[4], argv[5],
                                            *argv[6:8]))), flush=True)
        return
    if argv[1] == "hold":
        hold(int(argv[2]), int(argv[3]), argv[4])
        return
    if argv[1] == "steady":
        asyncio.run(steady(argv[2], int(argv[3]), argv[4], argv[5], argv[6]))
        return
    if argv[1] == "unread":
        print(json.dumps(unread(int(argv[2]), int(argv[3]), argv[4], float(argv[5]))))
        return
    if argv[1] == "browser":
        browser(argv[2], int(argv[3]), argv[4])
        return
    if argv[1] == "reconnects":
        print(json.dumps(reconnects(argv[2], int(argv[3]), argv[4], float(argv[5]))), flush=True)
        return
    if argv[1] == "unproved":
        print(json.dumps(asyncio.run(unproved(int(argv[2]), argv[3], int(argv[4]),
                                              float(argv[5]), *argv[6:9]))), flush=True)
        return
    command, host, port, ca, origin = argv[1], argv[2], int(argv[3]), argv[4], argv[5]
    numbers = [int(value) for value in argv[6:]]
    if command == "h1":
        result = asyncio.run(h1(host, port, ca, origin, numbers))
    elif command == "h2":
        result = h2_socket(host, port, ca, origin, numbers)
    elif command == "rush":
        result = asyncio.run(rush(host, port, ca, origin, *numbers[:2]))
    elif command == "pings":
        result = flood(host, port, ca, origin, numbers[0], b"p" * 125, 9)
    elif command == "messages":
        result = flood(host, port, ca, origin, numbers[0], b"a" * 7340000, 1)
    elif command == "h2pings":
        result = h2_flood(host, port, ca, origin, numbers[0], b"p" * 125, 9)
    elif command == "h2messages":
        result = h2_flood(host, port, ca, origin, numbers[0], b"a" * 7340000, 1)
    else:
        result = asyncio.run(clients(host, port, ca, origin, numbers[0]))
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)


