#!/usr/bin/python3
"""An independent end of the band wire: the Noise handshake of the Python Noise Protocol
Framework implementation dissononce (Debian's python3-dissononce), over plain TCP on 127.0.0.1,
with the wire's framing written out here from its description.

    wire_partner.py initiator PORT KEY_HEX PROLOGUE   dials 127.0.0.1:PORT
    wire_partner.py responder 0 KEY_HEX PROLOGUE      listens, prints "port N", takes one call

Either way it runs Noise_NNpsk0_25519_ChaChaPoly_SHA256 with the key at position 0 and the
prologue's UTF-8 bytes, each handshake message one frame (two bytes of big-endian length, then
the body) with an empty payload. Then it sends one message, {"from": "dissononce"} as compact
JSON, and reads one; every transport frame is the encryption, without associated data, of a
flag byte (1 on a message's last frame, else 0) followed by a piece of the JSON text. It prints
"received TEXT" for the message it read and ends with 0; any failure ends it with 1 and the
reason on standard output.
"""

import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

# A frame body holds at most this many bytes, tag included.
MAX_FRAME = 65535
TAG = 16
# The JSON text of one message is cut into pieces of this size.
CHUNK = 60000
TIMEOUT_SECONDS = 10


def read_exactly(connection, count):
    data = bytearray()
    while len(data) < count:
        piece = connection.recv(count - len(data))
        if not piece:
            raise ConnectionError("the other end closed after %d of %d bytes" % (len(data), count))
        data.extend(piece)
    return bytes(data)


def write_frame(connection, body):
    if not 0 < len(body) <= MAX_FRAME:
        raise ValueError("frame of %d bytes" % len(body))
    connection.sendall(struct.pack(">H", len(body)) + body)


def read_frame(connection):
    (length,) = struct.unpack(">H", read_exactly(connection, 2))
    if length == 0:
        raise ValueError("empty frame")
    return read_exactly(connection, length)


def handshake(connection, initiator, key, prologue):
    pattern = PSKPatternModifier(0).modify(NNHandshakePattern())
    state = HandshakeState(
        SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
    state.initialize(pattern, initiator, prologue, psks=[key])
    # The pair of cipher states the last message gives: initiator to responder first.
    payload = bytearray()
    message = bytearray()
    if initiator:
        state.write_message(b"", message)
        write_frame(connection, bytes(message))
        ciphers = state.read_message(read_frame(connection), payload)
    else:
        state.read_message(read_frame(connection), payload)
        ciphers = state.write_message(b"", message)
        write_frame(connection, bytes(message))
    if ciphers is None or len(payload) != 0:
        raise ValueError("handshake did not finish")
    to_responder, to_initiator = ciphers
    return (to_responder, to_initiator) if initiator else (to_initiator, to_responder)


def send_message(connection, sending, value):
    text = json.dumps(value, separators=(",", ":"), sort_keys=True).encode("utf-8")
    for offset in range(0, len(text), CHUNK):
        piece = text[offset:offset + CHUNK]
        flag = b"\x01" if offset + len(piece) == len(text) else b"\x00"
        write_frame(connection, sending.encrypt_with_ad(b"", flag + piece))


def read_message(connection, receiving):
    text = bytearray()
    while True:
        plain = receiving.decrypt_with_ad(b"", read_frame(connection))
        if len(plain) < 2 or plain[0] > 1:
            raise ValueError("frame without a chunk or with flag %d" % plain[0])
        text.extend(plain[1:])
        if plain[0] == 1:
            return bytes(text).decode("utf-8")


def converse(connection, initiator, key, prologue):
    connection.settimeout(TIMEOUT_SECONDS)
    sending, receiving = handshake(connection, initiator, key, prologue)
    send_message(connection, sending, {"from": "dissononce"})
    received = read_message(connection, receiving)
    json.loads(received)
    print("received " + received, flush=True)


def main(arguments):
    role, port, key_hex, prologue = arguments
    key = bytes.fromhex(key_hex)
    if len(key) != 32:
        raise ValueError("the key is not 32 bytes")
    initiator = role == "initiator"
    if initiator:
        with socket.create_connection(("127.0.0.1", int(port)), TIMEOUT_SECONDS) as connection:
            converse(connection, True, key, prologue.encode("utf-8"))
        return
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(TIMEOUT_SECONDS)
        print("port %d" % listener.getsockname()[1], flush=True)
        connection, _ = listener.accept()
        with connection:
            converse(connection, False, key, prologue.encode("utf-8"))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Exception as failure:  # Any failure is the test's to report.
        print("failed: %s: %s" % (type(failure).__name__, failure), flush=True)
        sys.exit(1)
