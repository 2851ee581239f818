"""Helpers that every benchmark case shares: timing child processes, paired
runs and their statistics, the report rows."""

import ctypes
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time
import hashlib


KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
SMOKE = False  # --smoke: one pair per case, no warm-up, tiny files
BLOCK = 64 * KiB
CLK_TCK = os.sysconf("SC_CLK_TCK")


def have(tool):
    """Whether `tool` is installed (nginx and ip may be in /usr/sbin only)."""
    return bool(shutil.which(tool) or shutil.which(tool, path="/usr/sbin:/sbin"))


def peer(case, tool):
    """Whether the peer `tool` of `case` can run; says why not when it cannot."""
    if have(tool):
        return True
    log(f"{case}: skipped the {tool} runs, {tool} is not installed "
        "(scripts/setup.sh --bench installs every peer)")
    return False


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drop(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


class Run:
    """What one timed run measured: wall and CPU seconds, peak RSS in KiB."""

    def __init__(self, wall, cpu, rss_kib=0, **extra):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib
        self.__dict__.update(extra)


def run_steps(cmds, cwd=None, env=None):
    """Runs commands one after another, as `a && b && c`; returns one Run per
    prefix of the chain (the time and CPU up to the end of that step)."""
    out, wall0, cpu, rss = [], time.perf_counter(), 0.0, 0
    for cmd in cmds:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        # ru_maxrss would also count this process's memory, shared by the
        # child until its exec; the child's own high-water mark is polled.
        peak = 0
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            peak = max(peak, proc_kib(p.pid, "VmHWM"))
            time.sleep(0.01)
        p.returncode = os.waitstatus_to_exitcode(status)
        err = p.stderr.read().decode(errors="replace")
        p.stderr.close()
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited {p.returncode}: {err.strip()}")
        cpu += ru.ru_utime + ru.ru_stime
        rss = max(rss, peak)
        out.append(Run(time.perf_counter() - wall0, cpu, rss))
    return out


def proc_kib(pid, key):
    """A size field of /proc/PID/status in KiB (0 when gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def in_netns(name, fn):
    """Runs `fn` on a thread that has entered network namespace `name` and
    returns its result: the sockets it opens and the processes it starts
    live in that namespace."""
    out = {}

    def body():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/run/netns/{name}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                    raise OSError(ctypes.get_errno(), f"setns {name}")
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            out["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out.get("value")


def wait_until(what, fn, timeout):
    deadline = time.perf_counter() + timeout
    while not fn():
        if time.perf_counter() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.05):
            return True
    except OSError:
        return False


def resource(rid, size, url, sha="", target=None):
    return {"id": rid, "name": {"en": rid}, "category": "bench", "priority": "high",
            "size": size, "urls": [{"url": url, "source": "nginx", "region": "local"}],
            "sha256": sha, "target_path": target or f"data/{rid}.bin", "extract": False}


def pairs(name, a, b, n, before=None, warmup=True):
    """A warm-up pair (unless the case already had one), then n pairs A B;
    `before` runs untimed ahead of every run."""
    res = []
    for i in range(0 if warmup and not SMOKE else 1, n + 1):
        pair = []
        for fn in (a, b):
            if before:
                before()
            os.sync()
            pair.append(fn())
        if i > 0:
            res.append(tuple(pair))
        log(f"{name} {'warm-up' if i == 0 else f'pair {i}/{n}'}: "
            f"A {pair[0].wall:.3f} s, B {pair[1].wall:.3f} s")
    return res


def stats(values):
    return statistics.median(values), min(values), max(values)


def fmt_ratio(values):
    med, lo, hi = stats(values)
    return f"{med:.2f} ({lo:.2f}–{hi:.2f})"


def fmt_s(values):
    return f"{statistics.median(values):.2f} s"


class Report:
    def __init__(self):
        self.rows = []  # (case, measure, launcher, peer, ratio, goal, met)
        self.notes = []

    def row(self, case, measure, ours, peer, ratio, goal, met):
        verdict = "yes" if met else "**no**" if met is not None else "–"
        self.rows.append((case, measure, ours, peer, ratio, goal, verdict))

    def pair_row(self, case, what, peer_name, runs, key, ours_of, peer_of, goal=None, limit=None):
        """A row for per-pair ratios of `key` (wall or cpu)."""
        ours = [getattr(ours_of(p), key) for p in runs]
        peer = [getattr(peer_of(p), key) for p in runs]
        # A tiny run can take no measurable CPU time: no ratio from it.
        ratios = [o / q for o, q in zip(ours, peer) if q > 0]
        met = None if limit is None or not ratios else statistics.median(ratios) <= limit
        self.row(case, f"{what} vs {peer_name}", fmt_s(ours), fmt_s(peer),
                 fmt_ratio(ratios) if ratios else "–", goal or "", met)


def _quiet(fn, *a):
    try:
        fn(*a)
    except Exception:
        pass  # the launcher is killed under this request


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MiB):
            h.update(chunk)
    return h.hexdigest()
