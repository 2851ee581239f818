"""An address change to the pause of a running download, in a network namespace."""

import os
import subprocess
import time

from common import log, in_netns, wait_until, resource, stats
from nginx import Nginx
from launcher import Launcher

NET_DEV = "ethvlb0"  # "eth...": the launcher takes it for Ethernet by its name
NET_ADDRS = ("10.77.0.2", "10.78.0.2")


def run(b):
    measure = "address change to the pause of a running download"
    ns = f"vl-bench-{os.getpid()}"
    try:
        p = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
        reason = (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[0]
    except OSError as e:
        p, reason = None, str(e)
    if p is None or p.returncode != 0:
        log(f"network: skipped, 'ip netns add' failed: {reason}")
        b.report.row("network", measure,
                        f"skipped: `ip netns add` failed ({reason.replace('|', '/')})",
                        "", "", "< 1 s", None)
        return
    try:
        # The peer end stays in the namespace too, so the link is up.
        for cmd in ("link set lo up",
                    f"link add {NET_DEV} type veth peer name peervlb0",
                    "link set peervlb0 up", f"link set {NET_DEV} up",
                    f"addr add {NET_ADDRS[0]}/24 dev {NET_DEV}"):
            subprocess.run(["ip", "-n", ns] + cmd.split(), check=True)
        times = in_netns(ns, lambda: network_runs(b, ns))
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)
    med, _, hi = stats(times)
    b.report.row("network", measure, f"{med * 1000:.0f} ms (max {hi * 1000:.0f} ms, "
                    f"{len(times)} changes)", "", "", "< 1 s", hi < 1.0)


def network_runs(b, ns):
    """Runs inside the namespace: a paced download from an nginx on the
    namespace's loopback, which also answers the launcher's probe, so
    only the address of the veth link changes under it."""
    tmp = os.path.join(b.tmp, "netns-nginx")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o755)
    ng = Nginx(tmp, b.www, f"{b.args.net_rate_kib}k", b.tls)
    try:
        b.roots += 1
        L = Launcher(b.exe, os.path.join(b.tmp, f"app{b.roots}"),
                     {"net": resource("net", b.lim_size, ng.url("lim.bin", paced=True))},
                     ng)
        L.start()
        try:
            return address_changes(b, ns, L)
        finally:
            L.stop()
    finally:
        ng.stop()


def address_changes(b, ns, L):
    def network_is(ip):
        st, body = L.api("GET", "/api/network/status")
        return st == 200 and body["connected"] and body["ip"] == ip

    def downloading():
        status = L.status_of("net")
        if status in ("completed", "failed"):
            raise RuntimeError(f"the paced download is {status}: raise --limit-mb "
                               "or lower --net-rate-kib")
        return status == "downloading"

    wait_until("the launcher to see the namespace's address", lambda: network_is(
        NET_ADDRS[0]), 20)
    st, body = L.api("POST", "/api/download/start", {"resource_ids": ["net"]})
    if st != 200:
        raise RuntimeError(f"download/start: {st} {body}")
    times = []
    for i in range(b.args.net_changes):
        old, new = NET_ADDRS[i % 2], NET_ADDRS[(i + 1) % 2]
        wait_until("the download to run", downloading, 30)
        # Bytes flowing, and the start's own check more than the monitor's
        # debounce (500 ms) ago, which would otherwise hold this change back.
        time.sleep(0.6)
        off = L.log_size()
        # The new address first, so that the link always has one; one
        # `ip` process makes both changes back to back.
        t0 = time.perf_counter()
        subprocess.run(["ip", "-n", ns, "-batch", "-"], check=True, text=True,
                       input=f"addr add {new}/24 dev {NET_DEV}\n"
                             f"addr del {old}/24 dev {NET_DEV}\n")
        t1 = L.wait_log(off, b"[Download] net paused", 10)
        times.append(t1 - t0)
        log(f"network change {i + 1}/{b.args.net_changes}: paused after "
            f"{(t1 - t0) * 1000:.0f} ms")
        wait_until("the new address in /api/network/status", lambda: network_is(new), 10)
        # The launcher resumes by itself after an address change.
        L.wait_log(off, b"[Download] net resumed", 20)
    return times
