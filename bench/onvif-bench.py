#!/usr/bin/env python3
"""SOAP requests per second through QProxy to the qss-sim stand-in, with a small pool of
concurrent clients; each request on its own connection, as ONVIF answers close it.
  onvif-bench.py PORT USER PASSWORD [SECONDS] [CLIENTS]
Prints one markdown row per command: requests/s, errors, latency p50/p99 (ms)."""
import socket, sys, threading, time

PORT, USER, PASSWORD = int(sys.argv[1]), sys.argv[2], sys.argv[3]
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 5
CLIENTS = int(sys.argv[5]) if len(sys.argv) > 5 else 4

def envelope(body, auth=True):
    header = ('<s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
              '<wsse:Password>%s</wsse:Password></wsse:UsernameToken></wsse:Security></s:Header>'
              % (USER, PASSWORD)) if auth else ''
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">'
            + header + '<s:Body>' + body + '</s:Body></s:Envelope>')

COMMANDS = [
    ('GetSystemDateAndTime', '/onvif/device_service', envelope('<tds:GetSystemDateAndTime/>', auth=False)),
    ('GetProfiles', '/onvif/media_service', envelope('<trt:GetProfiles/>')),
    ('ContinuousMove', '/onvif/ptz_service', envelope(
        '<tptz:ContinuousMove><tptz:ProfileToken>cam</tptz:ProfileToken><tptz:Velocity>'
        '<tt:PanTilt x="0.5" y="0"/></tptz:Velocity></tptz:ContinuousMove>')),
]

def one(path, body):
    data = ('POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n'
            'Content-Length: %d\r\n\r\n%s' % (path, len(body), body)).encode()
    start = time.perf_counter()
    s = socket.create_connection(('127.0.0.1', PORT), timeout=10)
    try:
        s.sendall(data)
        reply = b''
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    finally:
        s.close()
    return time.perf_counter() - start, reply.startswith(b'HTTP/1.1 200')

def run(name, path, body):
    latencies, errors, lock = [], [0], threading.Lock()
    deadline = time.perf_counter() + SECONDS
    def worker():
        while time.perf_counter() < deadline:
            try:
                t, ok = one(path, body)
            except OSError:
                t, ok = 0, False
            with lock:
                if ok:
                    latencies.append(t)
                else:
                    errors[0] += 1
    threads = [threading.Thread(target=worker) for _ in range(CLIENTS)]
    begin = time.perf_counter()
    for t in threads: t.start()
    for t in threads: t.join()
    wall = time.perf_counter() - begin
    latencies.sort()
    pct = lambda p: latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float('nan')
    print('| %s | %d | %.0f | %d | %.1f | %.1f |' % (name, CLIENTS, len(latencies) / wall, errors[0], pct(0.5), pct(0.99)))

print('| command | clients | requests/s | errors | p50 ms | p99 ms |')
print('|---|---|---|---|---|---|')
for c in COMMANDS:
    run(*c)
