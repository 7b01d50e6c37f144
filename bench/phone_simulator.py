#!/usr/bin/env python3
# A streaming phone for the benchmarks: 30 video units and 50 audio packets a
# second to the daemon's ingest ports on loopback, at the pace of the daemon's
# own PipeWire test (a video unit at every third of a 100 Hz tick, audio every
# second tick), until killed.
import socket
import time

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
unit, audio = bytes([0x41]) * 1200, bytes(160)
start, tick = time.monotonic(), 0
while True:
    d = start + tick * 0.01 - time.monotonic()
    if d > 0:
        time.sleep(d)
    if tick % 2 == 0:
        s.sendto(audio, ("127.0.0.1", 8444))
    if tick == 0 or (tick * 3) // 10 != ((tick - 1) * 3) // 10:
        s.sendto(unit, ("127.0.0.1", 8445))
    tick += 1
