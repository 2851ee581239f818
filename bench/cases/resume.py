"""Killed at half the file and started again: the bytes over the wire against curl -C -."""

import os
import re
import statistics
import subprocess
import threading
import time

from common import KiB, MiB, BLOCK, Run, run_steps, log, resource, pairs, _quiet, sha256_of


def kill_at_half(b, start, path):
    """Starts a download with `start()` (returns a kill function), kills it
    once `path` holds half the file; returns the bytes then on disk."""
    kill = start()
    deadline = time.time() + 120
    while True:
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            size = 0
        if size >= b.res_size // 2:
            break
        if time.time() > deadline:
            raise RuntimeError("download did not reach half way")
        time.sleep(0.001)
    kill()
    return os.path.getsize(path)


def run(b):
    url = b.nginx.url("res.bin", paced=True)
    path = "/paced/res.bin"
    L = b.launcher({"res": resource("res", b.res_size, url, b.res_sha)})
    target = os.path.join(L.root, "data", "res.bin")
    dst = os.path.join(b.out, "res.bin")

    def ours():
        L.reset()
        off = b.nginx.log_offset()
        t0 = time.perf_counter()

        def start():
            L.start()
            th = threading.Thread(target=lambda: _quiet(L.on_demand, "res"), daemon=True)
            th.start()
            return lambda: L.stop(kill=True)
        partial = kill_at_half(b, start, target)
        L.start()
        r = L.download("res")
        L.stop()
        wall = time.perf_counter() - t0
        if sha256_of(target) != b.res_sha:
            raise RuntimeError("resumed file differs from the source")
        return wire(b, Run(wall, r.cpu), off, path, partial)

    def curl():
        off = b.nginx.log_offset()
        t0 = time.perf_counter()

        def start():
            p = subprocess.Popen(["curl", "-s", "-f", "-o", dst, url],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return lambda: (p.kill(), p.wait())
        partial = kill_at_half(b, start, dst)
        run_steps([["curl", "-s", "-f", "-C", "-", "-o", dst, url]])
        wall = time.perf_counter() - t0
        if sha256_of(dst) != b.res_sha:
            raise RuntimeError("curl's resumed file differs from the source")
        return wire(b, Run(wall, 0), off, path, partial)

    r = pairs("resume/curl", ours, curl, b.n, b.clean_out)
    log("resume excess: " + " ".join(f"{p[0].excess // 1024}/{p[1].excess // 1024}" for p in r))
    case = f"resume: kill at 50 %, restart ({b.res_size // MiB} MiB, paced server)"
    for name, idx in (("launcher", 0), ("`curl -C -`", 1)):
        excess = [p[idx].excess for p in r]
        refetched = [p[idx].refetched for p in r]
        ours_row = idx == 0
        text = (f"+{statistics.median(excess) / KiB:.0f} KiB "
                f"(max +{max(excess) / KiB:.0f} KiB); re-fetched {max(refetched)} B")
        b.report.row(case, f"bytes over the wire − file size, {name}",
                        text if ours_row else "", "" if ours_row else text, "",
                        "≤ one block (64 KiB), nothing re-fetched" if ours_row else "",
                        (statistics.median(excess) <= BLOCK and max(refetched) == 0)
                        if ours_row else None)


def wire(b, run, offset, path, partial):
    hits = b.nginx.requests_since(offset, path, 2)
    if len(hits) != 2:
        raise RuntimeError(f"expected two requests for {path}, got {hits}")
    sent = sum(h[1] for h in hits)
    m = re.match(r"bytes=(\d+)-$", hits[1][2])
    start = int(m.group(1)) if m else 0
    run.excess = sent - b.res_size
    run.refetched = max(0, partial - start)  # bytes on disk asked for again
    return run
