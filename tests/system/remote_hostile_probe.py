#!/usr/bin/env python3
"""Hostile clients against the remote-control device host, on loopback only, with bounded loops.

  remote_hostile_probe.py LOCATION [--runs N] [--crowd N]

1. A subscriber that never reads its NOTIFYs (a callback socket that never accepts) is
   subscribed to the play control service's events, and the volume is changed until the host
   drops it; N runs. The host must go on answering.
2. A crowd of N connections (idle ones, ones that send a byte and stop, and up to 30 browse
   requests that wait in the service for an answer that never comes) is held open while a well-behaved client reads the description
   and sets the volume; each of its answers is timed.
Prints one line per finding and the figures; exits 1 when a check fails.
"""
import argparse
import socket
import sys
import time
import urllib.parse
import xml.etree.ElementTree as et

DEVICE_NS = "{urn:schemas-upnp-org:device-1-0}"
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok    " if ok else "FAIL  ") + name + (": " + detail if detail else ""))
    if not ok:
        failures += 1


def http(host, port, method, target, headers=None, body=b"", timeout=10.0):
    """One request on a connection of its own: (status, headers, body), or None."""
    lines = [f"{method} {target} HTTP/1.1", f"HOST: {host}:{port}", "CONNECTION: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    lines.append(f"CONTENT-LENGTH: {len(body)}")
    data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(data)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return None
    head, _, rest = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1."):
        return None
    status = int(head.split(b" ", 2)[1])
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        fields[k.strip().lower().decode()] = v.strip().decode()
    return status, fields, rest


def services(location):
    url = urllib.parse.urlsplit(location)
    r = http(url.hostname, url.port, "GET", url.path)
    if not r or r[0] != 200:
        sys.exit("remote_hostile_probe: the description cannot be read")
    root = et.fromstring(r[2])
    out = {}
    for s in root.iter(DEVICE_NS + "service"):
        sid = s.findtext(DEVICE_NS + "serviceId")
        out[sid.rsplit(":", 1)[-1]] = {
            "type": s.findtext(DEVICE_NS + "serviceType"),
            "control": urllib.parse.urljoin(location, s.findtext(DEVICE_NS + "controlURL")),
            "event": urllib.parse.urljoin(location, s.findtext(DEVICE_NS + "eventSubURL")),
        }
    return url.hostname, url.port, out


def soap_body(service_type, action, args):
    inner = "".join(f"<{k}>{v}</{k}>" for k, v in args)
    return (f'<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service_type}">{inner}</u:{action}></s:Body></s:Envelope>').encode()


def soap_request(service, action, args):
    target = urllib.parse.urlsplit(service["control"]).path
    headers = {"CONTENT-TYPE": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{service["type"]}#{action}"'}
    return target, headers, soap_body(service["type"], action, args)


def invoke(host, port, service, action, args, timeout=10.0):
    target, headers, body = soap_request(service, action, args)
    r = http(host, port, "POST", target, headers, body, timeout)
    return r[0] if r else None


def subscribe(host, port, service, callback):
    target = urllib.parse.urlsplit(service["event"]).path
    r = http(host, port, "SUBSCRIBE", target, {"CALLBACK": f"<{callback}>", "NT": "upnp:event", "TIMEOUT": "Second-600"})
    return (r[0], r[1].get("sid", "")) if r else (None, "")


def renew(host, port, service, sid):
    target = urllib.parse.urlsplit(service["event"]).path
    r = http(host, port, "SUBSCRIBE", target, {"SID": sid, "TIMEOUT": "Second-600"})
    return r[0] if r else None


def answers(host, port, path):
    r = http(host, port, "GET", path)
    return bool(r) and r[0] == 200


def deaf_subscribers(host, port, play, runs, location_path):
    survived = 0
    for run in range(runs):
        deaf = socket.socket()
        deaf.bind(("127.0.0.1", 0))
        deaf.listen(4)  # never accepted, never read
        status, sid = subscribe(host, port, play, f"http://127.0.0.1:{deaf.getsockname()[1]}/")
        if status != 200:
            check(f"run {run}: subscribe", False, str(status))
            deaf.close()
            continue
        dropped = False
        changes = 0
        for changes in range(1, 121):  # 32 queued and three overflows drop it
            if invoke(host, port, play, "PLYCTRL_SetVolume", [("Val", 30 + changes % 2)]) != 200:
                break
            if changes >= 36 and changes % 4 == 0 and renew(host, port, play, sid) == 412:
                dropped = True
                break
        alive = answers(host, port, location_path)
        survived += alive
        check(f"run {run}: the deaf subscriber is dropped after {changes} changes and the host answers",
              dropped and alive)
        deaf.close()
    print(f"figure: the host survived {survived} of {runs} runs of a never-reading subscriber")


def crowd(host, port, play, cds, size):
    held = []
    kinds = {"idle": 0, "trickle": 0, "browse": 0, "refused": 0}
    browse = soap_request(cds, "MsyCDS_Browse", [("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"),
                                                 ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 10),
                                                 ("SortCriteria", "")]) if cds else None
    for i in range(size):
        try:
            s = socket.socket()
            s.bind((f"127.0.0.{1 + i % 8}", 0))
            s.settimeout(5)
            s.connect((host, port))
        except OSError:
            kinds["refused"] += 1
            continue
        # Browses in flight, as many as the slots of the host save two; the rest idle or trickling.
        kind = "browse" if browse and i % 10 == 0 and kinds["browse"] < 30 else ("idle", "trickle")[i % 2]
        try:
            if kind == "trickle":
                s.sendall(b"P")
            elif kind == "browse":
                target, headers, body = browse
                text = f"POST {target} HTTP/1.1\r\nHOST: {host}:{port}\r\nCONTENT-LENGTH: {len(body)}\r\n"
                text += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
                s.sendall(text.encode() + body)
        except OSError:
            pass
        kinds[kind] += 1
        held.append(s)
    print(f"crowd: {len(held)} connections held ({kinds})")
    times = []
    answered = 0
    for i in range(10):
        start = time.monotonic()
        ok = invoke(host, port, play, "PLYCTRL_SetVolume", [("Val", 40 + i % 2)], timeout=10) == 200
        times.append(time.monotonic() - start)
        answered += ok
    for s in held:
        s.close()
    worst = max(times)
    check(f"a well-behaved client among {size} connections is answered", answered == 10, f"{answered} of 10")
    print(f"figure: {answered} of 10 answered; slowest answer {worst * 1000:.0f} ms, "
          f"median {sorted(times)[len(times) // 2] * 1000:.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("location")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--crowd", type=int, default=300)
    a = parser.parse_args()
    host, port, found = services(a.location)
    if host != "127.0.0.1" and not host.startswith("127."):
        sys.exit("remote_hostile_probe: loopback only")
    play = found.get("PlayControlService1.0")
    cds = found.get("Msy_ContentDirectory1.0")
    if not play:
        sys.exit("remote_hostile_probe: the play control service is missing: " + ", ".join(found))
    deaf_subscribers(host, port, play, a.runs, urllib.parse.urlsplit(a.location).path)
    crowd(host, port, play, cds, a.crowd)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
