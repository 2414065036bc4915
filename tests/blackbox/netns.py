"""Network namespaces of the tests' own, for counter discovery.

A namespace is held open by a sleeping `unshare --net` process, a child of the test, and
entered through its /proc entry, so that a command never runs in the host's namespace by
mistake: every command is refused unless the namespace is verified to differ from ours.
Inside it the test makes a tun interface that carries a test network (10.201.7.0/24 by
default). Packets to addresses of that network that nobody holds are dropped without an
answer, like hosts that do not answer; simulated counters listen on extra /32 addresses
of the same interface. A tun interface has no neighbour table entries, so even a /16 scan
leaves the host's tables alone.
"""
import contextlib
import os
import shutil
import subprocess
import time


class NamespaceUnavailable(Exception):
    pass


def _ns_id(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


class Netns:
    def __init__(self, network="10.201.7.1/24"):
        for tool in ("unshare", "nsenter", "ip"):
            if shutil.which(tool) is None:
                raise NamespaceUnavailable(f"{tool} is not installed")
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        own = _ns_id("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while True:
            if self.holder.poll() is not None:
                reason = self.holder.stderr.read().decode(errors="replace").strip()
                raise NamespaceUnavailable(f"unshare --net failed: {reason or self.holder.returncode}")
            try:
                if _ns_id(self.path) != own:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.close()
                raise NamespaceUnavailable("the namespace did not appear")
            time.sleep(0.01)
        self.ns = _ns_id(self.path)
        self.children = []
        try:
            self.check("ip", "link", "set", "lo", "up")
            self.check("ip", "tuntap", "add", "tally0", "mode", "tun")
            self.check("ip", "addr", "add", network, "dev", "tally0")
            self.check("ip", "link", "set", "tally0", "up")
        except subprocess.CalledProcessError as e:
            self.close()
            raise NamespaceUnavailable(f"cannot set up the test network: {e.stderr.strip()}") from e

    def command(self, *args):
        """The command line that runs `args` inside the namespace."""
        if self.holder.poll() is not None or _ns_id(self.path) != self.ns:
            raise RuntimeError("the test namespace is gone")
        return ["nsenter", f"--net={self.path}", "--", *map(str, args)]

    def check(self, *args):
        return subprocess.run(self.command(*args), check=True, capture_output=True, text=True)

    def run(self, *args, **kwargs):
        return subprocess.run(self.command(*args), **kwargs)

    def popen(self, *args, **kwargs):
        proc = subprocess.Popen(self.command(*args), **kwargs)
        self.children.append(proc)
        return proc

    def add_host(self, address):
        """Makes `address` (say 10.201.7.10) a local address, for a simulator to listen on."""
        self.check("ip", "addr", "add", f"{address}/32", "dev", "tally0")

    def close(self):
        for proc in self.children + [self.holder]:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.holder.stderr.close()


@contextlib.contextmanager
def netns(network="10.201.7.1/24"):
    ns = Netns(network)
    try:
        yield ns
    finally:
        ns.close()


def start_simulator(sim, *args, ns=None):
    """Starts tallyd-sim with `args` (in `ns` when given) and waits for its start line;
    the process and the port it listens on. The caller (or the namespace) ends it."""
    command = [str(sim), *map(str, args)]
    kwargs = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc = ns.popen(*command, **kwargs) if ns else subprocess.Popen(command, **kwargs)
    line = proc.stdout.readline()
    if not line.startswith("listening https://"):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"tallyd-sim did not start: {line!r} {proc.stderr.read()!r}")
    port = int(line.split()[1].rsplit(":", 1)[1].split("/")[0])
    return proc, port
