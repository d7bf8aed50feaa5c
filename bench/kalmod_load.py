#!/usr/bin/env python3
"""Hostile clients for kalmod on 127.0.0.1, bounded in count and in time (bench/kalmod_load.sh).

  kalmod_load.py read PORT FROM_MS TO_MS EXPECTED [SECONDS]
      reads the records of [FROM_MS, TO_MS) once, 100,000 an answer, following each answer's
      "next" until an answer has none; EXPECTED is how many the range holds.
  kalmod_load.py mix PORT FROM_MS TO_MS EXPECTED [SECONDS]
      at once: 200 sockets that send a request head a byte a second, 1000 that send nothing
      (each reopened when the server closes it), and four processes reading the range over and
      over; meanwhile GET /api/v1/status five times a second for SECONDS (default 30), each on
      a new connection, a miss when it takes over 5 s or answers other than 200.

Prints key=value lines for the script to read. Never sends to any host but 127.0.0.1.
"""
import errno
import json
import os
import re
import resource
import selectors
import socket
import sys
import time
import urllib.parse

HOST = "127.0.0.1"
SLOW_SOCKETS = 200
IDLE_SOCKETS = 1000
READERS = 4
PAGE_LIMIT = 100000
SAMPLES_A_SECOND = 5
SAMPLE_BOUND_S = 5.0
WARMUP_S = 5.0
CONNECT_BOUND_S = 5.0
# Read from a raw answer's last bytes: the cursor of the next answer, if any.
NEXT = re.compile(rb'"next"\s*:\s*"([^"]*)"')
RECORD = b'{"time":"'


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = SLOW_SOCKETS + IDLE_SOCKETS + 256
    if soft != resource.RLIM_INFINITY and soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit("kalmod_load.py: needs %d descriptors, the hard limit is %d" % (want, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class Body:
    """An answer's body as it arrives: undoes chunked framing, counts records, keeps the tail."""

    def __init__(self, chunked, length):
        self.chunked = chunked
        self.left = length  # bytes of body still to come (None: until the server closes)
        self.chunk_left = 0
        self.pending = b""  # an unfinished chunk-size line
        self.carry = b""
        self.tail = b""
        self.records = 0
        self.bytes = 0
        self.done = length == 0

    def _content(self, data):
        joined = self.carry + data
        self.records += joined.count(RECORD)
        self.carry = joined[-(len(RECORD) - 1):]
        self.tail = (self.tail + data)[-512:]
        self.bytes += len(data)

    def feed(self, data):
        if not self.chunked:
            if self.left is not None:
                data = data[: self.left]
                self.left -= len(data)
                self.done = self.left == 0
            self._content(data)
            return
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data) and not self.done:
            if self.chunk_left > 0:
                take = min(self.chunk_left, len(data) - i)
                self._content(data[i : i + take])
                i += take
                self.chunk_left -= take
                continue
            end = data.find(b"\r\n", i)
            if end < 0:
                self.pending = data[i:]
                return
            line = data[i:end].split(b";")[0].strip()
            i = end + 2
            if not line:
                continue  # the CRLF after a chunk's data
            size = int(line, 16)
            if size == 0:
                self.done = True
            self.chunk_left = size


def head_of(data):
    """(status, headers) of a response head, lower-case header names."""
    lines = data.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    return status, headers


def get(port, path, deadline):
    """One GET on a new connection: (status, Body), or raises; gives up at deadline."""
    s = socket.create_connection((HOST, port), timeout=max(0.1, deadline - time.monotonic()))
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                   % (path, HOST, port)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            piece = s.recv(65536)
            if not piece:
                raise IOError("the server closed the connection before the head ended")
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        status, headers = head_of(head)
        chunked = "chunked" in headers.get("transfer-encoding", "").lower()
        length = int(headers["content-length"]) if "content-length" in headers else None
        body = Body(chunked, None if chunked else length)
        body.feed(rest)
        while not body.done:
            if time.monotonic() >= deadline:
                raise TimeoutError("the time was up in the middle of an answer")
            s.settimeout(max(0.1, min(10.0, deadline - time.monotonic())))
            piece = s.recv(1 << 20)
            if not piece:
                if chunked or body.left:
                    raise IOError("the server closed the connection in the middle of an answer")
                break
            body.feed(piece)
        return status, body
    finally:
        s.close()


def read_month(port, from_ms, to_ms, expected, deadline):
    """Reads the range once, following "next": a dict of what it took, error set on a failure."""
    out = {"pages": 0, "records": 0, "bytes": 0, "error": ""}
    base = "/api/v1/records?from=%d&to=%d&limit=%d" % (from_ms // 1000, to_ms // 1000,
                                                      PAGE_LIMIT)
    path = base
    while True:
        status, body = get(port, path, deadline)
        out["pages"] += 1
        out["records"] += body.records
        out["bytes"] += body.bytes
        if status != 200:
            out["error"] = "HTTP %d: %s" % (status, body.tail[-200:].decode("utf-8", "replace"))
            return out
        found = NEXT.search(body.tail)
        if not found:
            break
        cursor = found.group(1).decode()
        path = cursor if cursor.startswith("/") else base + "&cursor=" + urllib.parse.quote(cursor)
    if out["records"] != expected:
        out["error"] = "%d records read, the range holds %d" % (out["records"], expected)
    return out


def reader(port, from_ms, to_ms, expected, deadline, pipe):
    total = {"months": 0, "pages": 0, "records": 0, "bytes": 0, "errors": 0, "error": "",
             "cut": 0}
    while time.monotonic() < deadline:
        try:
            one = read_month(port, from_ms, to_ms, expected, deadline)
        except (OSError, ValueError) as e:
            # Cut by the end of the mix, or failed before it (a socket's own time-out included).
            if time.monotonic() >= deadline - 0.2:
                total["cut"] += 1
                break
            one = {"pages": 0, "records": 0, "bytes": 0, "error": str(e) or type(e).__name__}
            time.sleep(0.1)
        for key in ("pages", "records", "bytes"):
            total[key] += one[key]
        if one["error"]:
            total["errors"] += 1
            total["error"] = total["error"] or one["error"]
        else:
            total["months"] += 1
    os.write(pipe, json.dumps(total).encode())


class Held:
    __slots__ = ("sock", "kind", "state", "since", "next_send", "sent", "answered")


def hold(port, start, end, deadline, pipe):
    """Keeps SLOW_SOCKETS sending a head a byte a second and IDLE_SOCKETS silent until deadline."""
    sel = selectors.DefaultSelector()
    head = ("GET /api/v1/status HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: kalmod-bench-slow\r\n"
            "X-Slow: " % (HOST, port)).encode()
    stats = {k: 0 for k in ("opened", "slow_closed", "idle_closed", "connect_failed",
                            "slow_answered")}
    open_count = {"slow": 0, "idle": 0}
    at_start = {}
    least = {"slow": None, "idle": None}
    waiting = []  # (kind, not before) of sockets to open
    # The first openings spread over most of the warm-up, so that the server's own timeouts,
    # which close them again, fall apart too; a closed socket is reopened at once.
    began = time.monotonic()
    total = SLOW_SOCKETS + IDLE_SOCKETS
    for i in range(total):
        kind = "slow" if i % 6 == 0 and i // 6 < SLOW_SOCKETS else "idle"
        waiting.append((kind, began + i * WARMUP_S * 0.6 / total))
    held = set()

    def drop(h, why):
        try:
            sel.unregister(h.sock)
        except (KeyError, ValueError):
            pass
        h.sock.close()
        held.discard(h)
        if h.state == "open":
            open_count[h.kind] -= 1
        if why:
            stats[why] += 1
        waiting.append((h.kind, time.monotonic() + (0.2 if why == "connect_failed" else 0)))

    def opened(h, now):
        h.state = "open"
        h.since = now
        open_count[h.kind] += 1
        sel.modify(h.sock, selectors.EVENT_READ, h)
        if h.kind == "slow":
            # Spread over the second, so that 200 bytes a second go out evenly.
            h.next_send = now + (stats["opened"] * 5 % 1000) / 1000
        stats["opened"] += 1

    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        # At most 100 new connections every pass: a burst of SYNs would only overflow the backlog.
        ready = [w for w in waiting if w[1] <= now][:100]
        for w in ready:
            waiting.remove(w)
            h = Held()
            h.kind = w[0]
            h.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            h.sock.setblocking(False)
            h.sent = 0
            h.answered = False
            h.state = "connecting"
            h.since = now
            h.next_send = 0.0
            code = h.sock.connect_ex((HOST, port))
            held.add(h)
            if code in (0, errno.EINPROGRESS):
                sel.register(h.sock, selectors.EVENT_WRITE, h)
                if code == 0:
                    opened(h, now)
            else:
                h.state = "failed"
                drop(h, "connect_failed")
        for key, _ in sel.select(timeout=0.01):
            h = key.data
            if h.state == "connecting":
                if h.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    drop(h, "connect_failed")
                else:
                    opened(h, time.monotonic())
                continue
            try:
                data = h.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if data:
                if h.kind == "slow" and not h.answered:
                    h.answered = True
                    stats["slow_answered"] += 1
                continue
            drop(h, h.kind + "_closed")
        now = time.monotonic()
        for h in list(held):
            if h.state == "connecting" and now - h.since > CONNECT_BOUND_S:
                drop(h, "connect_failed")
            elif h.kind == "slow" and h.state == "open" and now >= h.next_send:
                byte = head[h.sent:h.sent + 1] if h.sent < len(head) else b"a"
                try:
                    h.sock.send(byte)
                    h.sent += 1
                    h.next_send += 1.0
                except (BlockingIOError, InterruptedError):
                    h.next_send = now + 1.0
                except OSError:
                    drop(h, "slow_closed")
        if start <= now <= end:
            if not at_start:
                at_start = dict(open_count)
            for kind in least:
                if least[kind] is None or open_count[kind] < least[kind]:
                    least[kind] = open_count[kind]
    for h in list(held):
        h.sock.close()
    stats.update({"slow_open_at_start": at_start.get("slow", 0),
                  "idle_open_at_start": at_start.get("idle", 0),
                  "slow_open_least": least["slow"] or 0, "idle_open_least": least["idle"] or 0})
    os.write(pipe, json.dumps(stats).encode())


class Sample:
    __slots__ = ("sock", "began", "data", "state")


def sample_status(port, start, seconds):
    """GET /api/v1/status SAMPLES_A_SECOND times a second, each on its own connection, on a fixed
    schedule whatever the earlier ones took: latencies in ms of those answered, and the misses."""
    sel = selectors.DefaultSelector()
    request = ("GET /api/v1/status HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
               % (HOST, port)).encode()
    count = int(seconds * SAMPLES_A_SECOND)
    due = [start + i / SAMPLES_A_SECOND for i in range(count)]
    latencies = []
    misses = {"timeout": 0, "refused": 0, "status": 0}
    live = set()

    def finish(s, why):
        try:
            sel.unregister(s.sock)
        except (KeyError, ValueError):
            pass
        s.sock.close()
        live.discard(s)
        if why:
            misses[why] += 1
        else:
            latencies.append((time.monotonic() - s.began) * 1000)

    def complete(s):
        head, sep, body = s.data.partition(b"\r\n\r\n")
        if not sep:
            return False
        status, headers = head_of(head)
        if "content-length" in headers:
            return len(body) >= int(headers["content-length"])
        if "chunked" in headers.get("transfer-encoding", "").lower():
            return body.endswith(b"0\r\n\r\n")
        return False

    while due or live:
        now = time.monotonic()
        while due and due[0] <= now:
            due.pop(0)
            s = Sample()
            s.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.sock.setblocking(False)
            s.began = time.monotonic()
            s.data = b""
            s.state = "connecting"
            live.add(s)
            if s.sock.connect_ex((HOST, port)) not in (0, errno.EINPROGRESS):
                finish(s, "refused")
                continue
            sel.register(s.sock, selectors.EVENT_WRITE, s)
        wait = 0.01 if not due else max(0.0, min(0.01, due[0] - time.monotonic()))
        for key, _ in sel.select(timeout=wait):
            s = key.data
            if s.state == "connecting":
                if s.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    finish(s, "refused")
                    continue
                try:
                    s.sock.send(request)  # a few dozen bytes: one send takes them all
                except OSError:
                    finish(s, "refused")
                    continue
                s.state = "reading"
                sel.modify(s.sock, selectors.EVENT_READ, s)
                continue
            try:
                piece = s.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                piece = b""
            s.data += piece
            if complete(s):
                finish(s, None if head_of(s.data.partition(b"\r\n\r\n")[0])[0] == 200
                       else "status")
            elif not piece:
                finish(s, "status" if s.data else "refused")
        now = time.monotonic()
        for s in list(live):
            if now - s.began > SAMPLE_BOUND_S:
                finish(s, "timeout")
    return count, latencies, misses


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def child(target, *args):
    """Runs target(*args, pipe) in a child process: (pid, read end of its pipe)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 0
        try:
            target(*args, w)
        except BaseException as e:  # a child never returns into the parent's code
            os.write(w, json.dumps({"failed": repr(e)}).encode())
            code = 1
        os._exit(code)
    os.close(w)
    return pid, r


def collect(pid, r):
    data = b""
    while True:
        piece = os.read(r, 65536)
        if not piece:
            break
        data += piece
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data or b"{}")


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in ("read", "mix"):
        sys.exit(__doc__)
    mode, port = argv[1], int(argv[2])
    from_ms, to_ms, expected = int(argv[3]), int(argv[4]), int(argv[5])
    seconds = float(argv[6]) if len(argv) == 7 else (120.0 if mode == "read" else 30.0)
    raise_fd_limit()
    if mode == "read":
        began = time.monotonic()
        try:
            one = read_month(port, from_ms, to_ms, expected, began + seconds)
        except (OSError, ValueError) as e:
            one = {"pages": 0, "records": 0, "bytes": 0, "error": str(e) or type(e).__name__}
        one["seconds"] = "%.3f" % (time.monotonic() - began)
        for key, value in one.items():
            print("%s=%s" % (key, str(value).replace("\n", " ")))
        return 0 if not one["error"] else 1
    start = time.monotonic() + WARMUP_S
    end = start + seconds
    # The load goes on while the last samples may still wait out their bound.
    deadline = end + SAMPLE_BOUND_S
    children = [child(hold, port, start, end, deadline)]
    for _ in range(READERS):
        children.append(child(reader, port, from_ms, to_ms, expected, deadline))
    try:
        count, latencies, misses = sample_status(port, start, seconds)
    finally:
        results = [collect(pid, r) for pid, r in children]
    held, reads = results[0], results[1:]
    print("samples=%d" % count)
    print("answered=%d" % len(latencies))
    print("missed=%d" % sum(misses.values()))
    for why, n in misses.items():
        print("missed_%s=%d" % (why, n))
    print("p50_ms=%.3f" % percentile(latencies, 50))
    print("p99_ms=%.3f" % percentile(latencies, 99))
    print("max_ms=%.3f" % (max(latencies) if latencies else float("nan")))
    for key, value in held.items():
        print("%s=%s" % (key, value))
    for key in ("months", "pages", "records", "bytes", "errors", "cut"):
        print("reads_%s=%d" % (key, sum(r.get(key, 0) for r in reads)))
    failures = [r.get("failed") or r.get("error") for r in reads]
    failures = [f for f in failures if f]
    print("reads_error=%s" % (failures[0].replace("\n", " ") if failures else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
