"""One large file over several connections: from an nginx that caps each
connection, and from one that does not, against aria2c -x8 and curl's
single connection; then killed at half the file and started again."""

import os
import statistics
import threading
import time

from common import KiB, MiB, _quiet, log, pairs, peer, resource, run_steps, sha256_of, stats


class LastLine:
    """Watches nginx's access log from now on: the time the latest line for
    `path` came in. nginx writes a request's line when its last byte is
    sent, so the last line of a download is its last byte."""

    def __init__(self, nginx, path):
        self.nginx, self.path, self.at = nginx, path, None
        self.offset = nginx.log_offset()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        with open(self.nginx.log, "rb") as f:
            f.seek(self.offset)
            part = b""
            while not self.done.is_set():
                chunk = f.read()
                if not chunk:
                    time.sleep(0.001)
                    continue
                now = time.perf_counter()
                part += chunk
                *lines, part = part.split(b"\n")
                if any(line.startswith(self.path.encode() + b" ") for line in lines):
                    self.at = now

    def stop(self):
        time.sleep(0.05)  # a line written just before the answer
        self.done.set()
        self.thread.join()
        return self.at


def served(nginx, offset, path):
    """Bytes nginx sent for `path` after `offset`, once every request is in
    the log (their count stops growing)."""
    last, hits = -1, []
    while True:
        hits = nginx.requests_since(offset, path, 0, timeout=0)
        if len(hits) == last:
            return sum(h[1] for h in hits), len(hits)
        last = len(hits)
        time.sleep(0.3)


def run(b):
    size, conns, n = b.seg_size, b.args.seg_connections, b.args.seg_pairs
    # Smoke runs use files far below the launcher's default threshold.
    settings = {"connections_per_file": conns, "segmented_min_size": min(64 * MiB, size)}
    one = {"connections_per_file": 1}
    capped_url = b.nginx.url("seg.bin", capped=True)
    plain_url = b.nginx.url("seg.bin")
    rep = b.report
    cap = f"{b.args.capped_mib} MiB/s per connection"
    case = f"{size // MiB} MiB, {cap}"

    def launcher_run(url, conf, runs, finish=None):
        L = b.launcher({"seg": resource("seg", size, url, b.seg_sha)}, settings=conf)
        path = "/" + url.split("/", 3)[3]

        def go():
            L.reset()
            os.sync()
            L.start()
            watch = LastLine(b.nginx, path)
            try:
                r = L.download("seg")
            finally:
                last = watch.stop()
                L.stop()
            if finish is not None and last is not None:
                finish.append(L.t_answer - last)
            runs.append(r)
            return r
        return go

    def curl(url, dst):
        return lambda: run_steps([["curl", "-s", "-f", "-o", dst, url], ["sync"]])[1]

    dst = os.path.join(b.out, "seg.bin")
    seg_runs, finish = [], []
    ours = launcher_run(capped_url, settings, seg_runs, finish)
    if peer("segmented", "aria2c"):
        def aria():
            return run_steps([["aria2c", "-q", f"-x{conns}", f"-s{conns}", "-k1M", "-d", b.out,
                               "-o", "seg.bin", "--allow-overwrite=true",
                               "--auto-file-renaming=false", capped_url]])[0]
        r = pairs(f"segmented capped/aria2c -x{conns}", ours, aria, n, b.clean_out)
        rep.pair_row(case, "wall", f"`aria2c -x{conns} -s{conns} -k1M`", r, "wall",
                     lambda p: p[0], lambda p: p[1], "<= 1.05", 1.05)
    # One connection at the cap takes `conns` times as long: one pair is enough.
    r = pairs("segmented capped/curl", ours, curl(capped_url, dst), 1, b.clean_out,
              warmup=False)
    rep.pair_row(case, "wall", "`curl -o file && sync` (one connection)", r, "wall",
                 lambda p: p[0], lambda p: p[1], "<= 0.167 (6x faster)", 1 / 6)
    if finish:
        med, _, hi = stats(finish)
        rep.row(case, "last byte served to the verified, flushed answer",
                f"{med:.3f} s (max {hi:.3f})", "", "", "<= 0.3 s", hi <= 0.3)

    case = f"{size // MiB} MiB, no cap"
    many_runs, one_runs = [], []
    r = pairs("segmented uncapped/one connection",
              launcher_run(plain_url, settings, many_runs),
              launcher_run(plain_url, {**settings, **one}, one_runs), n, b.clean_out)
    rep.pair_row(case, "wall", "the launcher over one connection", r, "wall",
                 lambda p: p[0], lambda p: p[1], "<= 1.1", 1.1)
    r = pairs("segmented uncapped/curl", launcher_run(plain_url, settings, many_runs),
              curl(plain_url, dst), n, b.clean_out, warmup=False)
    rep.pair_row(case, "wall", "`curl -o file && sync`", r, "wall", lambda p: p[0],
                 lambda p: p[1])

    peak = [r.rss_kib / KiB for r in seg_runs + many_runs]
    rep.row("memory", f"peak RSS during a {size // MiB} MiB download over {conns} connections, "
            "with \"sha256\"", f"{statistics.median(peak):.1f} MiB (max {max(peak):.1f})", "",
            "", "<= 32 MiB", max(peak) <= 32)

    resume(b, capped_url, settings, conns)


def resume(b, url, settings, conns):
    """Killed by force once half the file is on disk, started again: what
    nginx sent in all, beyond the file."""
    size = b.seg_size
    path = "/" + url.split("/", 3)[3]
    L = b.launcher({"seg": resource("seg", size, url, b.seg_sha)}, settings=settings)
    target = os.path.join(L.root, "data", "seg.bin")
    extra = []
    for i in range(b.args.seg_pairs):
        L.reset()
        off = b.nginx.log_offset()
        L.start()
        threading.Thread(target=lambda: _quiet(L.on_demand, "seg"), daemon=True).start()
        deadline = time.time() + 300
        while True:
            st, body = L.api("GET", "/api/status")
            rec = (body or {}).get("resources", {}).get("seg", {})
            done = rec.get("downloaded_bytes", 0)
            if rec.get("status") == "completed":
                raise RuntimeError("the segmented download ended before the kill: "
                                   "lower --capped-mib")
            if done >= size // 2:
                break
            if time.time() > deadline or L.proc.poll() is not None:
                raise RuntimeError("the segmented download did not reach half way")
            time.sleep(0.005)
        L.stop(kill=True)
        L.start()
        L.download("seg")
        L.stop()
        if sha256_of(target) != b.seg_sha:
            raise RuntimeError("the resumed segmented file differs from the source")
        sent, requests = served(b.nginx, off, path)
        extra.append(sent - size)
        log(f"segmented resume {i + 1}/{b.args.seg_pairs}: killed at {done // MiB} MiB, "
            f"{requests} requests, {(sent - size) / KiB:.0f} KiB over the file")
    med, _, hi = stats(extra)
    per = hi / conns
    b.report.row(f"resume: kill at 50 %, restart ({size // MiB} MiB, {conns} connections, "
                 "capped)", "bytes over the wire − file size",
                 f"+{med / KiB:.0f} KiB (max +{hi / KiB:.0f} KiB, "
                 f"{per / KiB:.0f} KiB per connection)", "", "", "<= 1 MiB per connection",
                 per <= MiB)
