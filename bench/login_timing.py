#!/usr/bin/python3
"""Login timing: a wrong user name against a wrong password, on the real tallyd.

  bench/login_timing.py [build-dir]      (default build/; loopback only, about 30 s)

Starts tallyd in a temporary directory with an administrator, then sends ROUNDS logins of each
kind in turn, each from a loopback address of its own round (so the login brake never trips),
one at a time, and prints the median time of each and their ratio against the wrong password
of the same run. Both should cost one password hash: a ratio far from 1 tells an attacker which
user names exist.
"""
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
ROUNDS = 15


def main():
    import os
    if len(sys.argv) > 1:
        os.environ["TALLY_BINARY_DIR"] = str(pathlib.Path(sys.argv[1]).resolve())
    from api import ADMIN, Client, Server
    with tempfile.TemporaryDirectory() as workdir:
        server = Server(workdir).start()
        try:
            times = {"wrong password": [], "wrong user name": []}
            for i in range(ROUNDS):
                client = Client(server.port, source=f"127.0.9.{i + 1}").fetch_csrf()
                for kind, user in (("wrong password", ADMIN), ("wrong user name", "nobody")):
                    start = time.perf_counter()
                    r = client.login(user, "not the password")
                    times[kind].append(time.perf_counter() - start)
                    assert r.status == 400, r
        finally:
            server.stop()
    base = statistics.median(times["wrong password"])
    for kind, values in times.items():
        median = statistics.median(values)
        print(f"{kind:16} median {median * 1000:8.2f} ms  ratio {median / base:5.2f}")


if __name__ == "__main__":
    main()
