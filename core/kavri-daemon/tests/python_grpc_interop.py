"""kavri-daemon driven by a second, independent gRPC implementation (Python's
grpcio), with hand-encoded Protocol Buffers messages: GetStatus, SetPaused,
StreamStatus and an unknown path.

Usage: python_grpc_interop.py PATH_TO_KAVRI_DAEMON
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import grpc

SERVICE = "/kavri.KavriDaemonService/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def decode(data):
    """Field number -> list of raw values (int, bytes or 8-byte double)."""
    fields = {}
    i = 0
    while i < len(data):
        key, i = varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(data, i)
        elif wire == 1:
            value = struct.unpack("<d", data[i:i + 8])[0]
            i += 8
        elif wire == 2:
            length, i = varint(data, i)
            value = data[i:i + length]
            i += length
        elif wire == 5:
            value = data[i:i + 4]
            i += 4
        else:
            raise ValueError("unexpected wire type %d" % wire)
        fields.setdefault(number, []).append(value)
    return fields


def one(fields, number, default=None):
    return fields.get(number, [default])[-1]


def latency(status):
    return one(decode(one(status, 3, b"")), 1, 0.0)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    binary = sys.argv[1]
    grpc_port, whip_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, NO_COLOR="1")
        log = open(os.path.join(home, "daemon.out"), "wb")
        daemon = subprocess.Popen([binary, "-g", str(grpc_port), "-w", str(whip_port)], env=env,
                                  stdout=log, stderr=subprocess.STDOUT)
        try:
            channel = grpc.insecure_channel("127.0.0.1:%d" % grpc_port)
            deadline = time.monotonic() + 10
            while True:
                try:
                    grpc.channel_ready_future(channel).result(timeout=1)
                    break
                except grpc.FutureTimeoutError:
                    check(time.monotonic() < deadline and daemon.poll() is None, "daemon did not come up")

            status = decode(channel.unary_unary(SERVICE + "GetStatus")(b"", timeout=5))
            check(one(status, 8) == b"Ready to connect", "message %r" % one(status, 8))
            check(one(status, 1, 0) == 0, "state")
            camera = decode(one(status, 4))
            check(one(camera, 1) == b"rear" and one(camera, 4) == 1920, "camera %r" % camera)
            telemetry = decode(one(status, 3))
            check(one(telemetry, 4) == 78 and one(telemetry, 5) == b"Cool", "telemetry %r" % telemetry)

            stream = channel.unary_stream(SERVICE + "StreamStatus")(b"", timeout=15)
            items = [decode(next(stream)) for _ in range(3)]
            cycle = [42.0 + ((n % 5) - 2) * 0.8 for n in range(5)]
            phase = min(range(5), key=lambda m: abs(cycle[m] - latency(items[0])))
            for k, item in enumerate(items):
                check(abs(latency(item) - cycle[(phase + k) % 5]) < 1e-9,
                      "latency sequence %r" % [latency(x) for x in items])

            reply = decode(channel.unary_unary(SERVICE + "SetPaused")(b"\x08\x01", timeout=5))
            check(one(reply, 1) == 1 and one(reply, 2) == b"Video paused state set to true", "reply %r" % reply)
            for _ in range(4):
                item = decode(next(stream))
                if one(item, 6, 0) == 1:
                    check(one(item, 8) == b"Video paused", "paused message")
                    break
            else:
                raise AssertionError("no paused snapshot on the stream")
            stream.cancel()

            try:
                channel.unary_unary(SERVICE + "getStatus")(b"", timeout=5)
                raise AssertionError("wrong-case method answered")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.UNIMPLEMENTED, "code %s" % e.code())
            channel.close()
        finally:
            daemon.kill()
            daemon.wait()
            log.close()
    print("python grpcio interoperates with kavri-daemon")


if __name__ == "__main__":
    main()
