"""A stand-in for the daemon's control service on 127.0.0.1:50051 (Debian's
grpcio, the few messages it answers encoded by hand): whatever answers on the
control port is what the desktop trusts, so the window tests can make it say
things the real daemon never does.

It answers GetStatus (state 1, pairing), StartPairing (the offer that the
test's `offer` function gives for the call's number, counting from 0) and
ForgetDevice (success), and records each call; every other method is left
unimplemented, so the desktop answers those from its offline state.
"""
import threading
import time
from concurrent import futures

import grpc

SERVICE = "kavri.KavriDaemonService"


def _varint(value):
    out = bytearray()
    value &= (1 << 64) - 1  # negative int64 values take ten bytes, as in protobuf
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _string(number, text):
    data = text.encode()
    return _varint(number << 3 | 2) + _varint(len(data)) + data


def _integer(number, value):
    return _varint(number << 3) + _varint(value)


class Offer:
    """One PairingInfo: token, QR payload, code and expiry (Unix seconds)."""

    def __init__(self, token, qr_payload, code, expires_at_unix_sec):
        self.token, self.qr_payload, self.code = token, qr_payload, code
        self.expires_at_unix_sec = expires_at_unix_sec

    def encode(self):
        return (_string(1, self.token) + _string(2, self.qr_payload) + _string(3, self.code)
                + _integer(4, self.expires_at_unix_sec))


class StandInControl:
    def __init__(self, offer, port=50051):
        self._offer = offer
        self._lock = threading.Lock()
        self._calls = []  # (method, time.time() when it arrived)
        self.offers = []  # the offers answered, in order
        handlers = {
            "GetStatus": self._handler("GetStatus", lambda request: _integer(1, 1) + _string(8, "stand-in")),
            "StartPairing": self._handler("StartPairing", self._start_pairing),
            "ForgetDevice": self._handler("ForgetDevice", lambda request: _integer(1, 1)),
        }
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self._server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        if self._server.add_insecure_port("127.0.0.1:%d" % port) == 0:
            raise AssertionError("the stand-in could not bind the control port %d" % port)
        self._server.start()

    def _handler(self, method, answer):
        def handle(request, context):
            with self._lock:
                self._calls.append((method, time.time()))
            return answer(request)
        return grpc.unary_unary_rpc_method_handler(handle)

    def _start_pairing(self, request):
        with self._lock:
            offer = self._offer(len(self.offers))
            self.offers.append(offer)
        return offer.encode()

    def calls(self, method):
        """The arrival times of the calls of `method` so far."""
        with self._lock:
            return [at for name, at in self._calls if name == method]

    def stop(self):
        self._server.stop(grace=None).wait()
