#!/usr/bin/env python3
"""The soak's sampler and its verdict (bench/soak.sh runs both).

  soak_monitor.py sample PID DB CSV SIM_CONTROL_URL...   one row a second until SIGTERM
  soak_monitor.py lag DB SIM_CONTROL_URL...              prints "collected visible" once
  soak_monitor.py fds PID FILE                           lists the open descriptors into FILE
  soak_monitor.py summary CSV MARKS WRK_LINES            the figures; exit 1 if a target is missed

A row: unix time, resident memory (kB, all and anonymous), threads and open descriptors (all,
sockets, database files) of the server, crossings and tracks stored in its database (read
only), and the records the simulated counters show (their control endpoint's /state). Each
second the sampler also hands every counter one new crossing and one new track of that second
(the control endpoint's /records), so collection has fresh records to fetch all along, whatever
the visitor rate. MARKS holds "name unix-time" lines: load_start, load_end of each round; the
summary judges the last round, with the samples before it as the idle state.
"""
import csv
import json
import os
import signal
import sqlite3
import sys
import time
import urllib.request

COLUMNS = ["time", "rss_kb", "rss_anon_kb", "threads", "fds", "fd_sockets", "fd_database", "intersects", "tracks", "sim_intersects", "sim_tracks"]


def process(pid, db):
    """Resident memory (kB) and its anonymous part (heap, stacks), threads, and open
    descriptors: all, sockets, database files."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else "0"
    rss, anon, threads = int(status["VmRSS"]), int(status["RssAnon"]), int(status["Threads"])
    fds = sockets = files = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed meanwhile
        fds += 1
        sockets += target.startswith("socket:")
        files += target.startswith(db)
    return rss, anon, threads, fds, sockets, files


def tcp_peers():
    """socket inode -> "tcp local -> remote" (IPv4) or "unix"."""
    def address(text):
        ip, port = text.split(":")
        return ".".join(str(int(ip[i:i + 2], 16)) for i in (6, 4, 2, 0)) + f":{int(port, 16)}"

    peers = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            peers[fields[9]] = f"tcp {address(fields[1])} -> {address(fields[2])}"
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            peers[line.split()[6]] = "unix"
    return peers


def descriptors(pid, path):
    """Writes what each open descriptor of the server is, one line each (sockets with their
    TCP ends, the local port of a listening socket included)."""
    peers = tcp_peers()
    with open(path, "w") as out:
        for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            if target.startswith("socket:["):
                target += " " + peers.get(target[8:-1], "")
            out.write(f"{fd} {target}\n")


def stored(db):
    """Crossings and tracks stored so far (ids are assigned in order and never reused)."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
    try:
        row = con.execute("SELECT (SELECT IFNULL(MAX(id), 0) FROM intersects),"
                          " (SELECT IFNULL(MAX(id), 0) FROM tracks)").fetchone()
        return row[0], row[1]
    finally:
        con.close()


def visible(urls):
    intersects = tracks = 0
    for url in urls:
        with urllib.request.urlopen(url + "/state", timeout=5) as r:
            state = json.load(r)
        intersects += state["intersects"]
        tracks += state["tracks"]
    return intersects, tracks


def feed(urls, second):
    """One crossing of the entrance and one track through it, at `second`, on every counter."""
    body = json.dumps({
        "intersects": [{"TimeIn": second, "LineName": "Вход", "Type": "gate", "Count": 1}],
        "tracks": [{"TimeIn": second - 4, "TimeOut": second, "Duration": 4, "Lines": ["Вход"],
                    "Points": [{"x": 0.1, "y": 0.5}, {"x": 0.5, "y": 0.52}, {"x": 0.9, "y": 0.55}]}],
    }).encode()
    for url in urls:
        request = urllib.request.Request(url + "/records", data=body, method="POST")
        with urllib.request.urlopen(request, timeout=5) as r:
            r.read()


def sample(pid, db, path, urls):
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(COLUMNS)
        next_tick = time.time()
        while running:
            now = time.time()
            feed(urls, int(now))
            try:
                server = process(pid, os.path.realpath(db))
            except FileNotFoundError:
                server = (0, 0, 0, 0, 0, 0)  # the server is gone: the summary says so
            out.writerow([f"{now:.3f}", *server, *stored(db), *visible(urls)])
            f.flush()
            next_tick = max(next_tick + 1, time.time())  # a late sample moves the next one on
            time.sleep(max(0.0, next_tick - time.time()))


def kind(line):
    """What a line of a descriptor listing is, without the parts that differ between runs."""
    target = line.split(" ", 1)[1].strip()
    if target.startswith("socket:"):
        parts = target.split()
        if len(parts) > 1 and parts[1] == "tcp":
            remote = parts[-1]
            return "socket: tcp listening" if remote.endswith(":0") else f"socket: tcp to {remote.split(':')[0]}"
        return "socket: " + (parts[1] if len(parts) > 1 else "other")
    if ":[" in target:
        return target.split(":[")[0]
    return os.path.basename(target)


def extra_descriptors(idle_path, end_path):
    """Descriptors open at the end beyond those open before the load, by kind."""
    counts = {}
    for sign, path in ((-1, idle_path), (1, end_path)):
        with open(path) as f:
            for line in f:
                counts[kind(line)] = counts.get(kind(line), 0) + sign
    return {k: n for k, n in sorted(counts.items()) if n > 0}


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def stalls(rows, limit):
    """The longest time without a new stored record while the counters showed records not yet
    stored, in seconds."""
    longest, since = 0.0, None
    for prev, row in zip(rows, rows[1:]):
        progress = (row["intersects"], row["tracks"]) != (prev["intersects"], prev["tracks"])
        behind = prev["sim_intersects"] > prev["intersects"] or prev["sim_tracks"] > prev["tracks"]
        if progress or not behind:
            since = None
            continue
        since = since if since is not None else prev["time"]
        longest = max(longest, row["time"] - since)
    return longest


def summary(path, marks_path, wrk_path, warmup=10.0, window=10.0, settle=5.0, stall_limit=20.0):
    with open(path) as f:
        rows = [{k: float(v) for k, v in r.items()} for r in csv.DictReader(f)]
    marks = dict((name, float(t)) for name, t in (line.split() for line in open(marks_path)))
    start, end = marks["load_start"], marks["load_end"]
    load = [r for r in rows if start <= r["time"] <= end]
    idle = [r for r in rows if r["time"] < start]

    failures = []
    print("requests by group (wrk, one process each):")
    print(f"  {'group':<9}{'conns':>6}{'requests':>10}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}"
          f"{'non-2xx':>9}{'socket errors':>15}")
    total_errors = 0
    for line in open(wrk_path):
        fields = line.split()
        group, conns = fields[0], fields[1]
        v = dict(item.split("=", 1) for item in fields[3:])
        sockets = sum(int(v[k]) for k in ("connect", "read", "write", "timeout"))
        errors = int(v["non2xx"]) + sockets
        total_errors += errors
        detail = f" ({v['statuses']})" if v["statuses"] != "-" else ""
        print(f"  {group:<9}{conns:>6}{v['requests']:>10}{float(v['rps']):>9.1f}{float(v['p50_ms']):>9.1f}"
              f"{float(v['p99_ms']):>9.1f}{v['non2xx']:>9}{sockets:>15}{detail}")
        if sockets:
            print(f"    socket errors: connect {v['connect']}, read {v['read']}, write {v['write']},"
                  f" timeout {v['timeout']}")
    if total_errors:
        failures.append(f"{total_errors} errors")

    early = [r["rss_kb"] for r in load if start + warmup <= r["time"] < start + warmup + window]
    late = [r["rss_kb"] for r in load if end - window <= r["time"]]
    peak = max(r["rss_kb"] for r in load) / 1024
    if early and late and end - start >= warmup + 2 * window:
        growth = (mean(late) / mean(early) - 1) * 100
        print(f"resident memory: before the load {idle[-1]['rss_kb'] / 1024:.1f} MiB, after warm-up "
              f"{mean(early) / 1024:.1f} MiB, last {window:.0f} s {mean(late) / 1024:.1f} MiB "
              f"(growth {growth:+.1f} %, target < 10 %), peak {peak:.1f} MiB")
        if not growth < 10:
            failures.append(f"memory grew {growth:.1f} %")
    else:
        print(f"resident memory: before the load {idle[-1]['rss_kb'] / 1024:.1f} MiB, peak {peak:.1f} MiB"
              f" (growth not judged: the load needs {warmup + 2 * window:.0f} s)")
    buckets = {}
    for r in load:
        buckets.setdefault(int((r["time"] - start) // 10), []).append(r)
    print("  by 10 s of load, memory MiB (anonymous) / threads: " + ", ".join(
        f"{mean([r['rss_kb'] for r in b]) / 1024:.0f} ({mean([r['rss_anon_kb'] for r in b]) / 1024:.0f})"
        f"/{int(max(r['threads'] for r in b))}"
        for _, b in sorted(buckets.items())))

    def fds(r):
        return f"{int(r['fds'])} ({int(r['fd_sockets'])} sockets, {int(r['fd_database'])} database)"

    soon = next((r for r in rows if r["time"] >= end + settle), None)
    last = rows[-1]
    print(f"descriptors: before the load {fds(idle[-1])}, peak {int(max(r['fds'] for r in load))}, "
          f"{settle:.0f} s after the load {fds(soon) if soon else '-'}, "
          f"{last['time'] - end:.0f} s after {fds(last)}")
    print(f"threads: before the load {int(idle[-1]['threads'])}, peak {int(max(r['threads'] for r in load))}, "
          f"{settle:.0f} s after {int(soon['threads']) if soon else '-'}, "
          f"{last['time'] - end:.0f} s after {int(last['threads'])}")
    if last["fds"] > idle[-1]["fds"]:
        failures.append(f"descriptors {int(idle[-1]['fds'])} -> {int(last['fds'])}")
        try:
            extra = extra_descriptors(path + ".fds-idle", path + ".fds-end")
            print("  open at the end beyond those open at the start: " + ", ".join(f"{k} {n}" for k, n in extra.items()))
        except FileNotFoundError:
            pass

    during = [r for r in rows if start <= r["time"]]
    longest = stalls(during, stall_limit)
    first, last = load[0], load[-1]
    print(f"collection: {int(last['intersects'] - first['intersects'])} crossings and "
          f"{int(last['tracks'] - first['tracks'])} tracks stored during the load; at its end "
          f"{int(last['sim_intersects'] - last['intersects'])} crossings and "
          f"{int(last['sim_tracks'] - last['tracks'])} tracks not yet collected; longest time "
          f"behind without progress {longest:.0f} s (stall limit {stall_limit:.0f} s)")
    if longest > stall_limit:
        failures.append(f"collection stalled {longest:.0f} s")
    if any(r["rss_kb"] == 0 for r in during):
        failures.append("the server died")

    print("verdict: " + ("all targets met" if not failures else "MISSED: " + "; ".join(failures)))
    return 1 if failures else 0


def main(argv):
    if argv[1] == "sample":
        sample(int(argv[2]), argv[3], argv[4], argv[5:])
    elif argv[1] == "fds":
        descriptors(int(argv[2]), argv[3])
    elif argv[1] == "lag":
        print(*stored(argv[2]), *visible(argv[3:]))
    elif argv[1] == "summary":
        limit = float(argv[5]) if len(argv) > 5 else 20.0
        return summary(argv[2], argv[3], argv[4], stall_limit=limit)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
