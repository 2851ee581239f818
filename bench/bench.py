#!/usr/bin/env python3
"""Download engine benchmarks: the launcher against curl, wget, aria2c and
unzip, every tool fetching the same generated files from one local nginx.

Each case runs the launcher (A) and a peer (B) in alternating pairs after a
warm-up pair, and reports the median of the per-pair ratios A/B with their
minimum and maximum. Run through bench/run.sh, which builds first.
"""

import argparse
import ctypes
import datetime
import hashlib
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
BLOCK = 64 * KiB
CLK_TCK = os.sysconf("SC_CLK_TCK")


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


# ---------------------------------------------------------------- nginx

NGINX_CONF = """\
worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 64; }}
http {{
  default_type application/octet-stream;
  log_format bench '$request_uri $status $body_bytes_sent "$http_range"';
  access_log {tmp}/access.log bench;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10;
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
  # The same files over TLS, with a certificate of the bench's own CA.
  server {{
    listen 127.0.0.1:{tls_port} ssl;
    ssl_certificate {tls}/server.crt;
    ssl_certificate_key {tls}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:1m;
    root {www};
  }}
  server {{
    listen 127.0.0.1:{port};
    root {www};
    # Small paced sends keep the bytes in flight at a kill to one block, so
    # the bytes counted here are the bytes a client actually fetched.
    location /paced/ {{
      alias {www}/;
      limit_rate {paced_rate};
      sendfile_max_chunk 64k;
    }}
  }}
}}
"""


class Nginx:
    def __init__(self, tmp, www, paced_rate, tls):
        self.tmp, self.port, self.tls_port = tmp, free_port(), free_port()
        self.conf = os.path.join(tmp, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, www=www, port=self.port, paced_rate=paced_rate,
                                      tls=tls, tls_port=self.tls_port))
        self.log = os.path.join(tmp, "access.log")
        self.proc = subprocess.Popen(["nginx", "-p", tmp, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while not port_open(self.port):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.01)

    def url(self, name, paced=False):
        return f"http://127.0.0.1:{self.port}/{'paced/' if paced else ''}{name}"

    def tls_url(self, name):
        return f"https://127.0.0.1:{self.tls_port}/{name}"

    def log_offset(self):
        return os.path.getsize(self.log)

    def requests_since(self, offset, path, count, timeout=10):
        """The access log lines for `path` written after `offset`, once `count`
        of them are in: (status, body bytes sent, Range header)."""
        deadline = time.time() + timeout
        while True:
            with open(self.log, "rb") as f:
                f.seek(offset)
                lines = f.read().decode().splitlines()
            hits = []
            for line in lines:
                m = re.match(r'(\S+) (\d+) (\d+) "(.*)"$', line)
                if m and m.group(1) == path:
                    hits.append((int(m.group(2)), int(m.group(3)), m.group(4)))
            if len(hits) >= count or time.time() > deadline:
                return hits
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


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


# ---------------------------------------------------------------- launcher

class Launcher:
    """One launcher process in an application root of its own."""

    start_times = []  # start to listening, every start
    profile_dir = None  # with --profile: perf data of every timed request
    profiles = 0

    def __init__(self, exe, root, resources, nginx, speed_limit=0, env=None):
        self.root, self.port, self.proc = root, free_port(), None
        self.env = env or {}
        os.makedirs(os.path.join(root, "config"), exist_ok=True)
        self.exe = os.path.join(root, "velloran-launcher")
        shutil.copy2(exe, self.exe)
        manifest = {"version": "1.0.0", "timestamp": "2026-01-01T00:00:00Z",
                    "app_version": "bench", "resources": resources}
        with open(os.path.join(root, "manifest.json"), "w") as f:
            json.dump(manifest, f, indent=1)
        settings = {"port": self.port, "speed_limit": speed_limit,
                    "probe_url": nginx.url("probe.txt"),
                    "update_feed_url": nginx.url("version.json")}
        with open(os.path.join(root, "config", "settings.json"), "w") as f:
            json.dump(settings, f)

    def start(self):
        env = dict(os.environ, BROWSER="/bin/true", **self.env)
        for k in ("LAUNCHER_PORT", "DOWNLOAD_SPEED_LIMIT", "http_proxy", "HTTP_PROXY"):
            env.pop(k, None)
        self.logf = open(os.path.join(self.root, "launcher.log"), "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([self.exe], cwd=self.root, env=env, stdout=self.logf,
                                     stderr=subprocess.STDOUT)
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.perf_counter() - t0 > 10:
                    raise RuntimeError(f"launcher did not start, see {self.root}/launcher.log")
                time.sleep(0.0005)
        Launcher.start_times.append(time.perf_counter() - t0)
        return self

    def profiler(self):
        """With --profile, starts `perf record` on the launcher and returns
        the function that stops it; otherwise a function doing nothing."""
        if not Launcher.profile_dir:
            return lambda: None
        Launcher.profiles += 1
        out = os.path.join(Launcher.profile_dir, f"perf-{Launcher.profiles:03d}.data")
        # System-wide: a process-bound record misses the threads started
        # after it attached. `perf report --pid` picks the launcher out.
        with open(out + ".pid", "w") as f:
            f.write(f"{self.proc.pid}\n")
        p = subprocess.Popen(["perf", "record", "-q", "-a", "-e", "cpu-clock", "-F", "1000", "-g",
                              "-o", out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # perf attaches to every thread before the request

        def stop():
            p.send_signal(signal.SIGINT)
            p.wait()
        return stop

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime

    def status_kib(self, key):
        return proc_kib(self.proc.pid, key)

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def on_demand(self, rid):
        """POST on-demand with sync true: (seconds, HTTP status, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1800)
        body = json.dumps({"resource_id": rid, "sync": True})
        t0 = time.perf_counter()
        conn.request("POST", "/api/download/on-demand", body,
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        wall = time.perf_counter() - t0
        conn.close()
        return wall, resp.status, data.decode(errors="replace")

    def download(self, rid):
        """One timed download: a Run with the launcher's CPU and peak RSS."""
        time.sleep(0.05)  # settle after start
        idle_rss = self.status_kib("VmRSS")
        stop_profile = self.profiler()
        self.reset_peak()
        cpu0 = self.cpu()
        wall, status, body = self.on_demand(rid)
        cpu = self.cpu() - cpu0
        peak = self.status_kib("VmHWM")
        stop_profile()
        if status != 200 or '"completed"' not in body:
            raise RuntimeError(f"on-demand {rid}: {status} {body}")
        return Run(wall, cpu, peak, idle_rss=idle_rss)

    def start_all(self, ids, timeout=1800):
        """POST /api/download/start for `ids` (empty: every "blocking" one) and
        waits until the run has ended (its closing log line): a Run with the
        launcher's CPU."""
        log_path = os.path.join(self.root, "launcher.log")
        offset = os.path.getsize(log_path)
        stop_profile = self.profiler()
        cpu0 = self.cpu()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        t0 = time.perf_counter()
        conn.request("POST", "/api/download/start", json.dumps({"resource_ids": ids}),
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if resp.status != 200:
            raise RuntimeError(f"download/start: {resp.status} {data!r}")
        with open(log_path, "rb") as f:
            f.seek(offset)
            seen = b""
            while b"[Server] Download completed" not in seen:
                if time.perf_counter() - t0 > timeout or self.proc.poll() is not None:
                    raise RuntimeError(f"download run did not end, see {log_path}")
                chunk = f.read()
                if chunk:
                    seen = seen[-64:] + chunk
                else:
                    time.sleep(0.002)
        wall = time.perf_counter() - t0
        cpu = self.cpu() - cpu0
        stop_profile()
        return Run(wall, cpu)

    def api(self, method, target, body=None):
        """One API request: (HTTP status, parsed JSON body or None)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request(method, target, None if body is None else json.dumps(body),
                         {"Content-Type": "application/json"})
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        try:
            return resp.status, json.loads(data)
        except ValueError:
            return resp.status, None

    def status_of(self, rid):
        st, body = self.api("GET", "/api/status")
        return body.get("resources", {}).get(rid, {}).get("status", "") if st == 200 else ""

    def log_size(self):
        return os.path.getsize(os.path.join(self.root, "launcher.log"))

    def wait_log(self, offset, needle, timeout):
        """Waits for `needle` (bytes) in the log after `offset`; returns the
        perf_counter time it was seen (polled every millisecond)."""
        deadline = time.perf_counter() + timeout
        with open(os.path.join(self.root, "launcher.log"), "rb") as f:
            f.seek(offset)
            seen = b""
            while True:
                chunk = f.read()
                now = time.perf_counter()
                if chunk:
                    seen += chunk
                    if needle in seen:
                        return now
                elif now > deadline:
                    raise RuntimeError(f"no {needle.decode()!r} in {self.root}/launcher.log")
                else:
                    time.sleep(0.001)

    def stop(self, kill=False):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.logf.close()
        self.proc = None

    def reset(self):
        """Forgets every download: state file and targets."""
        drop(os.path.join(self.root, "state.json"))
        drop(os.path.join(self.root, "data"))


def resource(rid, size, url, sha="", target=None):
    return {"id": rid, "name": {"en": rid}, "category": "bench", "priority": "high",
            "size": size, "urls": [{"url": url, "source": "nginx", "region": "local"}],
            "sha256": sha, "target_path": target or f"data/{rid}.bin", "extract": False}


# ---------------------------------------------------------------- pairs

def pairs(name, a, b, n, before=None, warmup=True):
    """A warm-up pair (unless the case already had one), then n pairs A B;
    `before` runs untimed ahead of every run."""
    res = []
    for i in range(0 if warmup else 1, n + 1):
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
        ratios = [getattr(ours_of(p), key) / getattr(peer_of(p), key) for p in runs]
        ours = [getattr(ours_of(p), key) for p in runs]
        peer = [getattr(peer_of(p), key) for p in runs]
        met = None if limit is None else statistics.median(ratios) <= limit
        self.row(case, f"{what} vs {peer_name}", fmt_s(ours), fmt_s(peer), fmt_ratio(ratios),
                 goal or "", met)


# ---------------------------------------------------------------- cases

class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="vl-bench-", dir=args.tmp)
        os.chmod(self.tmp, 0o755)  # nginx's worker may run as another user
        self.www = os.path.join(self.tmp, "www")
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.www)
        os.makedirs(self.out)
        self.report = Report()
        self.n = args.pairs
        self.size = args.size_mb * MiB
        self.lim_size = args.limit_mb * MiB
        self.res_size = args.resume_mb * MiB
        self.exe = os.path.join(args.build, "src", "velloran-launcher")
        self.extract_exe = os.path.join(args.build, "bench", "vl-bench-extract")
        self.roots = 0

    def launcher(self, resources, speed_limit=0, env=None):
        self.roots += 1
        return Launcher(self.exe, os.path.join(self.tmp, f"app{self.roots}"), resources,
                        self.nginx, speed_limit, env)

    def make_tls(self):
        """A test CA and a certificate for 127.0.0.1 signed by it, made with
        the openssl command; the launcher trusts the CA through
        SSL_CERT_FILE, curl through --cacert."""
        self.tls = os.path.join(self.tmp, "tls")
        os.makedirs(self.tls)
        t = lambda name: os.path.join(self.tls, name)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        with open(t("san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        for cmd in (["openssl", "req", "-x509", *ec, "-keyout", t("ca.key"), "-out", t("ca.crt"),
                     "-days", "2", "-subj", "/CN=velloran bench CA"],
                    ["openssl", "req", *ec, "-keyout", t("server.key"), "-out", t("server.csr"),
                     "-subj", "/CN=127.0.0.1"],
                    ["openssl", "x509", "-req", "-in", t("server.csr"), "-CA", t("ca.crt"),
                     "-CAkey", t("ca.key"), "-CAcreateserial", "-out", t("server.crt"),
                     "-days", "2", "-extfile", t("san.ext")]):
            subprocess.run(cmd, check=True, capture_output=True)
        for name in os.listdir(self.tls):
            os.chmod(t(name), 0o644)
        os.chmod(self.tls, 0o755)
        self.ca = t("ca.crt")

    def generate(self):
        log(f"generating {self.size // MiB} MiB of data")
        big = os.path.join(self.www, "big.bin")
        with open("/dev/urandom", "rb") as src, open(big, "wb") as dst:
            left = self.size
            while left:
                chunk = src.read(min(left, 16 * MiB))
                dst.write(chunk)
                left -= len(chunk)
        self.big_sha = sha256_of(big)
        for name, size in (("lim.bin", self.lim_size), ("res.bin", self.res_size)):
            with open(big, "rb") as src, open(os.path.join(self.www, name), "wb") as dst:
                dst.write(src.read(size))
        self.res_sha = sha256_of(os.path.join(self.www, "res.bin"))
        with open(os.path.join(self.www, "probe.txt"), "w") as f:
            f.write("ok\n")
        # One stored entry (no compression): the copy loop, not inflate, is timed.
        subprocess.run(["zip", "-q", "-0", "-j", os.path.join(self.www, "big.zip"), big],
                       check=True)
        for root, dirs, files in os.walk(self.tmp):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
            for f in files:
                os.chmod(os.path.join(root, f), 0o644)

    def warm_cache(self):
        for name in os.listdir(self.www):
            with open(os.path.join(self.www, name), "rb") as f:
                while f.read(16 * MiB):
                    pass

    # -- helpers

    def ours(self, launcher, rid, runs):
        def go():
            launcher.reset()
            os.sync()
            launcher.start()
            try:
                r = launcher.download(rid)
            finally:
                launcher.stop()
            runs.append(r)
            return r
        return go

    def clean_out(self):
        drop(self.out)
        os.makedirs(self.out)

    # -- 1 GiB single stream

    def case_single(self):
        L = self.launcher({"plain": resource("plain", self.size, self.nginx.url("big.bin"))})
        url, dst = self.nginx.url("big.bin"), os.path.join(self.out, "big.bin")
        self.single_runs = []
        ours = self.ours(L, "plain", self.single_runs)
        case = f"{self.size // MiB} MiB, no digest"

        def curl_sync():
            s = run_steps([["curl", "-s", "-f", "-o", dst, url], ["sync"]])
            return Run(s[1].wall, s[1].cpu, s[1].rss_kib, curl=s[0])
        r = pairs("single/curl", ours, curl_sync, self.n, self.clean_out)
        self.curl_rss = [p[1].curl.rss_kib for p in r]
        rep = self.report
        rep.pair_row(case, "wall", "`curl -o file`", r, "wall", lambda p: p[0], lambda p: p[1].curl)
        rep.pair_row(case, "CPU", "`curl -o file`", r, "cpu", lambda p: p[0], lambda p: p[1].curl)
        rep.pair_row(case, "wall", "`curl -o file && sync`", r, "wall", lambda p: p[0],
                     lambda p: p[1], "<= 1.0", 1.0)
        rep.pair_row(case, "CPU", "`curl -o file && sync`", r, "cpu", lambda p: p[0],
                     lambda p: p[1], "<= 1.0", 1.0)

        def aria():
            return run_steps([["aria2c", "-q", "-x1", "-d", self.out, "-o", "big.bin",
                               "--allow-overwrite=true", "--auto-file-renaming=false", url]])[0]
        r = pairs("single/aria2c", ours, aria, self.n, self.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`aria2c -x1`", r, "wall", lambda p: p[0], lambda p: p[1],
                     "< 1", 0.999)

        def wget():
            return run_steps([["wget", "-q", "-O", dst, url]])[0]
        r = pairs("single/wget", ours, wget, self.n, self.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`wget`", r, "wall", lambda p: p[0], lambda p: p[1],
                     "< 1", 0.999)

    # -- 1 GiB with a digest

    def case_sha(self):
        L = self.launcher({"hashed": resource("hashed", self.size, self.nginx.url("big.bin"),
                                              self.big_sha)})
        url, dst = self.nginx.url("big.bin"), os.path.join(self.out, "big.bin")
        self.sha_runs = []
        ours = self.ours(L, "hashed", self.sha_runs)
        case = f"{self.size // MiB} MiB with \"sha256\""

        def curl_sync_dgst():
            s = run_steps([["curl", "-s", "-f", "-o", dst, url], ["sync"],
                           ["openssl", "dgst", "-sha256", dst]])
            # openssl runs after the sync, on a file in the page cache: its
            # time alone is the hashing of the file on this CPU.
            dgst = Run(s[2].wall - s[1].wall, s[2].cpu - s[1].cpu)
            bound = s[1] if s[1].wall >= dgst.wall else dgst
            return Run(s[2].wall, s[2].cpu, s[2].rss_kib, synced=s[1], dgst=dgst, bound=bound)
        r = pairs("sha/curl", ours, curl_sync_dgst, self.n, self.clean_out)
        rep = self.report
        rep.pair_row(case, "wall", "`curl -o file && sync`", r, "wall", lambda p: p[0],
                     lambda p: p[1].synced)
        rep.pair_row(case, "wall", "`openssl dgst -sha256 file`", r, "wall", lambda p: p[0],
                     lambda p: p[1].dgst)
        rep.pair_row(case, "wall", "the slower of the two above", r, "wall", lambda p: p[0],
                     lambda p: p[1].bound, "<= 1.05", 1.05)
        rep.pair_row(case, "wall", "`curl && sync && openssl dgst -sha256`", r, "wall",
                     lambda p: p[0], lambda p: p[1])
        rep.pair_row(case, "CPU", "`curl && sync && openssl dgst -sha256`", r, "cpu",
                     lambda p: p[0], lambda p: p[1])

        def aria():
            return run_steps([["aria2c", "-q", "-x1", "-d", self.out, "-o", "big.bin",
                               "--allow-overwrite=true", "--auto-file-renaming=false",
                               f"--checksum=sha-256={self.big_sha}", url]])[0]
        r = pairs("sha/aria2c", ours, aria, self.n, self.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`aria2c -x1 --checksum=sha-256`", r, "wall",
                     lambda p: p[0], lambda p: p[1], "<= 0.25", 0.25)

    # -- many small resources

    def small_files(self, count, size):
        """`count` files of `size` bytes under www/<count>x<size>/ (made once):
        the folder's name and the file names."""
        folder = f"{count}x{size}"
        names = [f"r{i:05d}.bin" for i in range(count)]
        d = os.path.join(self.www, folder)
        if not os.path.isdir(d):
            os.makedirs(d)
            os.chmod(d, 0o755)
            for name in names:
                with open(os.path.join(d, name), "wb") as f:
                    f.write(os.urandom(size))
                os.chmod(os.path.join(d, name), 0o644)
        return folder, names

    def many_urls(self, count, size, tls=False):
        folder, names = self.small_files(count, size)
        url = self.nginx.tls_url if tls else self.nginx.url
        return [url(f"{folder}/{name}") for name in names], names

    def many_launcher(self, count, size, tls=False):
        """A function installing `count` resources of `size` bytes with one
        launcher through POST /api/download/start (over HTTPS when `tls`)."""
        urls, names = self.many_urls(count, size, tls)
        ids = [f"r{i:05d}" for i in range(count)]
        # All "blocking": an empty start request takes them all (a list of
        # ten thousand keys would exceed the API's body limit).
        res = {rid: dict(resource(rid, size, url, target=f"data/{name}"), priority="blocking")
               for rid, url, name in zip(ids, urls, names)}
        L = self.launcher(res, env={"SSL_CERT_FILE": self.ca} if tls else None)

        def ours():
            L.reset()
            os.sync()
            L.start()
            try:
                time.sleep(0.05)  # settle after start
                r = L.start_all([])
            finally:
                L.stop()
            with open(os.path.join(L.root, "state.json")) as f:
                recs = json.load(f)["resources"]
            done = sum(1 for rid in ids if recs.get(rid, {}).get("status") == "completed")
            if done != count:
                raise RuntimeError(f"{count - done} of {count} resources not completed")
            return r
        return ours

    def many(self, count, size, peers, n):
        """The launcher installing `count` resources of `size` bytes through
        POST /api/download/start, against each peer fetching the same files
        (`peers`: name -> function of the URL list); pairs per peer."""
        urls, names = self.many_urls(count, size)
        ours = self.many_launcher(count, size)
        out = {}
        for i, (name, make) in enumerate(peers.items()):
            def peer(make=make):
                return make(urls, names)
            out[name] = pairs(f"many {count}x{size}/{name}", ours, peer, n, self.clean_out,
                              warmup=i == 0)
        return out

    def aria_list(self, jobs):
        def go(urls, names):
            lst = os.path.join(self.tmp, "aria2.list")
            with open(lst, "w") as f:
                for url, name in zip(urls, names):
                    f.write(f"{url}\n  out={name}\n")
            return run_steps([["aria2c", "-q", "-i", lst, f"-j{jobs}", "-d", self.out,
                               "--allow-overwrite=true", "--auto-file-renaming=false"]])[0]
        return go

    def curl_config(self, urls, names, extra=()):
        cfg = os.path.join(self.tmp, "curl.cfg")
        with open(cfg, "w") as f:
            for url, name in zip(urls, names):
                f.write(f'url = "{url}"\noutput = "{os.path.join(self.out, name)}"\n')
        return run_steps([["curl", "-s", "-f", *extra, "-K", cfg]])[0]

    def case_many(self):
        count, size = self.args.many_count, self.args.many_kib * KiB
        r = self.many(count, size, {"`aria2c -i -j1`": self.aria_list(1),
                                    "`aria2c -i -j5`": self.aria_list(5),
                                    "`curl -K`": self.curl_config}, self.n)
        case = f"{count} x {self.args.many_kib} KiB, /api/download/start"
        rep = self.report
        first = lambda p: p[0]
        second = lambda p: p[1]
        rep.pair_row(case, "wall", "`aria2c -i -j1`", r["`aria2c -i -j1`"], "wall", first, second,
                     "<= 1.0", 1.0)
        rep.pair_row(case, "CPU", "`aria2c -i -j1`", r["`aria2c -i -j1`"], "cpu", first, second)
        rep.pair_row(case, "wall", "`aria2c -i -j5`", r["`aria2c -i -j5`"], "wall", first, second)
        rep.pair_row(case, "wall", "`curl -K`", r["`curl -K`"], "wall", first, second)
        ours = [p[0].wall for runs in r.values() for p in runs]
        self.many_per_res = statistics.median(ours) / count
        rep.row(case, "time per resource", f"{self.many_per_res * 1000:.2f} ms", "", "",
                "<= 0.8 ms", self.many_per_res <= 0.0008)

    # -- many small resources over HTTPS

    def case_https(self):
        count, size = self.args.many_count, self.args.many_kib * KiB
        https = self.many_launcher(count, size, tls=True)
        http = self.many_launcher(count, size)
        urls, names = self.many_urls(count, size, tls=True)
        case = f"{count} x {self.args.many_kib} KiB over HTTPS, /api/download/start"
        rep = self.report
        first, second = (lambda p: p[0]), (lambda p: p[1])
        r1 = pairs(f"https {count}x{size}/launcher over http", https, http, self.n, self.clean_out)
        rep.pair_row(case, "wall", "the launcher over plain HTTP", r1, "wall", first, second,
                     "<= 1.3", 1.3)
        rep.pair_row(case, "CPU", "the launcher over plain HTTP", r1, "cpu", first, second)
        per = statistics.median(p[1].wall for p in r1) / count
        rep.row(f"{count} x {self.args.many_kib} KiB, /api/download/start (paired with HTTPS)",
                "time per resource, plain HTTP", f"{per * 1000:.2f} ms", "", "", "<= 0.8 ms",
                per <= 0.0008)

        def curl_tls():
            return self.curl_config(urls, names, ["--cacert", self.ca])
        r2 = pairs(f"https {count}x{size}/curl -K", https, curl_tls, self.n, self.clean_out,
                   warmup=False)
        rep.pair_row(case, "wall", "`curl -K` over HTTPS", r2, "wall", first, second)
        per = statistics.median(p[0].wall for p in r1 + r2) / count
        rep.row(case, "time per resource", f"{per * 1000:.2f} ms", "", "", "", None)

    def case_many_large(self):
        count, size = self.args.large_count, self.args.large_kib * KiB
        n = self.args.large_pairs
        # curl, not aria2c: aria2c takes minutes for this many files here.
        r = self.many(count, size, {"`curl -K`": self.curl_config}, n)["`curl -K`"]
        case = f"{count} x {self.args.large_kib} KiB, /api/download/start"
        rep = self.report
        rep.pair_row(case, "wall", "`curl -K`", r, "wall", lambda p: p[0], lambda p: p[1])
        per = statistics.median(p[0].wall for p in r) / count
        text = f"{per * 1000:.2f} ms"
        if getattr(self, "many_per_res", None):
            growth = per / self.many_per_res
            rep.row(case, f"time per resource, against {self.args.many_count} resources", text, "",
                    f"{growth:.2f}", "<= 1.2 (flat)", growth <= 1.2)
        else:
            rep.row(case, "time per resource", text, "", "", "", None)

    # -- unpacking one stored entry

    def case_zip(self):
        zipf = os.path.join(self.www, "big.zip")
        target = os.path.join(self.out, "unpacked")

        def ours():
            return run_steps([[self.extract_exe, zipf, target]])[0]

        def unzip():
            return run_steps([["unzip", "-o", "-q", zipf, "-d", target]])[0]
        r = pairs("zip/unzip", ours, unzip, self.n, self.clean_out)
        case = f"{self.size // MiB} MiB ZIP, one stored entry, unpacking alone"
        self.report.pair_row(case, "wall", "`unzip -o`", r, "wall", lambda p: p[0],
                             lambda p: p[1], "<= 0.33", 1 / 3)
        self.report.pair_row(case, "CPU", "`unzip -o`", r, "cpu", lambda p: p[0],
                             lambda p: p[1])

    # -- speed limit

    def case_limit(self):
        limit = self.args.limit_rate_mib * MiB
        L = self.launcher({"lim": resource("lim", self.lim_size, self.nginx.url("lim.bin"))},
                          speed_limit=limit)
        url, dst = self.nginx.url("lim.bin"), os.path.join(self.out, "lim.bin")
        runs = []
        ours = self.ours(L, "lim", runs)
        rate = f"{self.args.limit_rate_mib}M"
        tools = {
            "launcher": ours,
            "`curl --limit-rate`": lambda: run_steps(
                [["curl", "-s", "-f", "--limit-rate", rate, "-o", dst, url]])[0],
            "`wget --limit-rate`": lambda: run_steps(
                [["wget", "-q", f"--limit-rate={rate.lower()}", "-O", dst, url]])[0],
            "`aria2c --max-download-limit`": lambda: run_steps(
                [["aria2c", "-q", "-x1", "-d", self.out, "-o", "lim.bin",
                  "--allow-overwrite=true", "--auto-file-renaming=false",
                  f"--max-download-limit={rate}", url]])[0],
        }
        # Rounds of every tool in turn; the measure is each tool's own rate
        # against the limit, so the rounds only spread drift evenly. The
        # file is in the page cache already, so no warm-up round.
        dev = {k: [] for k in tools}
        for i in range(self.args.limit_rounds):
            for name, fn in tools.items():
                self.clean_out()
                os.sync()
                r = fn()
                dev[name].append((self.lim_size / r.wall) / limit - 1)
            log(f"limit round {i + 1}/{self.args.limit_rounds}: "
                + ", ".join(f"{k} {v[-1] * 100:+.2f} %" for k, v in dev.items()))
        case = f"speed limit {self.args.limit_rate_mib} MiB/s, {self.lim_size // MiB} MiB"
        for name, d in dev.items():
            med, lo, hi = stats(d)
            ours_row = name == "launcher"
            self.report.row(case, f"rate vs limit, {name}",
                            f"{med * 100:+.2f} % ({lo * 100:+.2f}–{hi * 100:+.2f})"
                            if ours_row else "", "" if ours_row else
                            f"{med * 100:+.2f} % ({lo * 100:+.2f}–{hi * 100:+.2f})", "",
                            "within ±1 %" if ours_row else "",
                            abs(med) <= 0.01 if ours_row else None)

    # -- resume after a kill

    def kill_at_half(self, start, path):
        """Starts a download with `start()` (returns a kill function), kills it
        once `path` holds half the file; returns the bytes then on disk."""
        kill = start()
        deadline = time.time() + 120
        while True:
            try:
                size = os.path.getsize(path)
            except FileNotFoundError:
                size = 0
            if size >= self.res_size // 2:
                break
            if time.time() > deadline:
                raise RuntimeError("download did not reach half way")
            time.sleep(0.001)
        kill()
        return os.path.getsize(path)

    def case_resume(self):
        url = self.nginx.url("res.bin", paced=True)
        path = "/paced/res.bin"
        L = self.launcher({"res": resource("res", self.res_size, url, self.res_sha)})
        target = os.path.join(L.root, "data", "res.bin")
        dst = os.path.join(self.out, "res.bin")

        def ours():
            L.reset()
            off = self.nginx.log_offset()
            t0 = time.perf_counter()

            def start():
                L.start()
                th = threading.Thread(target=lambda: _quiet(L.on_demand, "res"), daemon=True)
                th.start()
                return lambda: L.stop(kill=True)
            partial = self.kill_at_half(start, target)
            L.start()
            r = L.download("res")
            L.stop()
            wall = time.perf_counter() - t0
            if sha256_of(target) != self.res_sha:
                raise RuntimeError("resumed file differs from the source")
            return self.wire(Run(wall, r.cpu), off, path, partial)

        def curl():
            off = self.nginx.log_offset()
            t0 = time.perf_counter()

            def start():
                p = subprocess.Popen(["curl", "-s", "-f", "-o", dst, url],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return lambda: (p.kill(), p.wait())
            partial = self.kill_at_half(start, dst)
            run_steps([["curl", "-s", "-f", "-C", "-", "-o", dst, url]])
            wall = time.perf_counter() - t0
            if sha256_of(dst) != self.res_sha:
                raise RuntimeError("curl's resumed file differs from the source")
            return self.wire(Run(wall, 0), off, path, partial)

        r = pairs("resume/curl", ours, curl, self.n, self.clean_out)
        log("resume excess: " + " ".join(f"{p[0].excess // 1024}/{p[1].excess // 1024}" for p in r))
        case = f"resume: kill at 50 %, restart ({self.res_size // MiB} MiB, paced server)"
        for name, idx in (("launcher", 0), ("`curl -C -`", 1)):
            excess = [p[idx].excess for p in r]
            refetched = [p[idx].refetched for p in r]
            ours_row = idx == 0
            text = (f"+{statistics.median(excess) / KiB:.0f} KiB "
                    f"(max +{max(excess) / KiB:.0f} KiB); re-fetched {max(refetched)} B")
            self.report.row(case, f"bytes over the wire − file size, {name}",
                            text if ours_row else "", "" if ours_row else text, "",
                            "≤ one block (64 KiB), nothing re-fetched" if ours_row else "",
                            (statistics.median(excess) <= BLOCK and max(refetched) == 0)
                            if ours_row else None)

    def wire(self, run, offset, path, partial):
        hits = self.nginx.requests_since(offset, path, 2)
        if len(hits) != 2:
            raise RuntimeError(f"expected two requests for {path}, got {hits}")
        sent = sum(h[1] for h in hits)
        m = re.match(r"bytes=(\d+)-$", hits[1][2])
        start = int(m.group(1)) if m else 0
        run.excess = sent - self.res_size
        run.refetched = max(0, partial - start)  # bytes on disk asked for again
        return run

    # -- network: address change to the pause of a running download

    NET_DEV = "ethvlb0"  # "eth...": the launcher takes it for Ethernet by its name
    NET_ADDRS = ("10.77.0.2", "10.78.0.2")

    def case_network(self):
        measure = "address change to the pause of a running download"
        ns = f"vl-bench-{os.getpid()}"
        try:
            p = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
            reason = (p.stderr.strip().splitlines() or [f"exit status {p.returncode}"])[0]
        except OSError as e:
            p, reason = None, str(e)
        if p is None or p.returncode != 0:
            log(f"network: skipped, 'ip netns add' failed: {reason}")
            self.report.row("network", measure,
                            f"skipped: `ip netns add` failed ({reason.replace('|', '/')})",
                            "", "", "< 1 s", None)
            return
        try:
            # The peer end stays in the namespace too, so the link is up.
            for cmd in ("link set lo up",
                        f"link add {self.NET_DEV} type veth peer name peervlb0",
                        "link set peervlb0 up", f"link set {self.NET_DEV} up",
                        f"addr add {self.NET_ADDRS[0]}/24 dev {self.NET_DEV}"):
                subprocess.run(["ip", "-n", ns] + cmd.split(), check=True)
            times = in_netns(ns, lambda: self.network_runs(ns))
        finally:
            subprocess.run(["ip", "netns", "del", ns], check=False)
        med, _, hi = stats(times)
        self.report.row("network", measure, f"{med * 1000:.0f} ms (max {hi * 1000:.0f} ms, "
                        f"{len(times)} changes)", "", "", "< 1 s", hi < 1.0)

    def network_runs(self, ns):
        """Runs inside the namespace: a paced download from an nginx on the
        namespace's loopback, which also answers the launcher's probe, so
        only the address of the veth link changes under it."""
        tmp = os.path.join(self.tmp, "netns-nginx")
        os.makedirs(tmp, exist_ok=True)
        os.chmod(tmp, 0o755)
        ng = Nginx(tmp, self.www, f"{self.args.net_rate_kib}k")
        try:
            self.roots += 1
            L = Launcher(self.exe, os.path.join(self.tmp, f"app{self.roots}"),
                         {"net": resource("net", self.lim_size, ng.url("lim.bin", paced=True))},
                         ng)
            L.start()
            try:
                return self.address_changes(ns, L)
            finally:
                L.stop()
        finally:
            ng.stop()

    def address_changes(self, ns, L):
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
            self.NET_ADDRS[0]), 20)
        st, body = L.api("POST", "/api/download/start", {"resource_ids": ["net"]})
        if st != 200:
            raise RuntimeError(f"download/start: {st} {body}")
        times = []
        for i in range(self.args.net_changes):
            old, new = self.NET_ADDRS[i % 2], self.NET_ADDRS[(i + 1) % 2]
            wait_until("the download to run", downloading, 30)
            # Bytes flowing, and the start's own check more than the monitor's
            # debounce (500 ms) ago, which would otherwise hold this change back.
            time.sleep(0.6)
            off = L.log_size()
            # The new address first, so that the link always has one; one
            # `ip` process makes both changes back to back.
            t0 = time.perf_counter()
            subprocess.run(["ip", "-n", ns, "-batch", "-"], check=True, text=True,
                           input=f"addr add {new}/24 dev {self.NET_DEV}\n"
                                 f"addr del {old}/24 dev {self.NET_DEV}\n")
            t1 = L.wait_log(off, b"[Download] net paused", 10)
            times.append(t1 - t0)
            log(f"network change {i + 1}/{self.args.net_changes}: paused after "
                f"{(t1 - t0) * 1000:.0f} ms")
            wait_until("the new address in /api/network/status", lambda: network_is(new), 10)
            # The launcher resumes by itself after an address change.
            L.wait_log(off, b"[Download] net resumed", 20)
        return times

    # -- update: downtime of a self-update

    def launcher_pids(self, exe):
        """Processes running `exe`: the restarted launcher is no child of ours."""
        out = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe:
                        out.append(int(pid))
                except OSError:
                    pass
        return out

    def case_update(self):
        with open(self.exe, "rb") as f:
            # The same program with bytes of its own, to see that it was swapped in.
            new_build = f.read() + b"\nbench build 99.0.0\n"
        new_path = os.path.join(self.www, "launcher-new.bin")
        with open(new_path, "wb") as f:
            f.write(new_build)
        feed = {"version": "99.0.0", "download_url": self.nginx.url("launcher-new.bin"),
                "checksum": hashlib.sha256(new_build).hexdigest()}
        with open(os.path.join(self.www, "version.json"), "w") as f:
            json.dump(feed, f)
        for name in ("launcher-new.bin", "version.json"):
            os.chmod(os.path.join(self.www, name), 0o644)
        L = self.launcher({"probe": resource("probe", 3, self.nginx.url("probe.txt"))})
        exe = os.path.realpath(L.exe)
        downtime, closed = [], []
        try:
            for i in range(self.args.update_runs):
                shutil.copy2(self.exe, L.exe)  # the old build again
                L.start()
                time.sleep(0.2)  # settle after start
                st, body = L.api("POST", "/api/update/apply")
                t0 = time.perf_counter()
                if st != 200 or (body or {}).get("status") != "applying":
                    raise RuntimeError(f"update/apply: {st} {body}")
                # The old launcher still listens until it ends.
                wait_until("the old launcher to end", lambda: L.proc.poll() is not None, 15)
                t_exit = time.perf_counter()
                if L.proc.returncode != 0:
                    raise RuntimeError(f"the old launcher exited {L.proc.returncode}")
                while not port_open(L.port):
                    if time.perf_counter() - t0 > 15:
                        raise RuntimeError(f"no launcher after the update, see {L.root}/launcher.log")
                    time.sleep(0.0005)
                t1 = time.perf_counter()
                downtime.append(t1 - t0)
                closed.append(t1 - t_exit)
                log(f"update {i + 1}/{self.args.update_runs}: listening {t1 - t0:.3f} s after "
                    f"the answer (port closed {t1 - t_exit:.3f} s)")
                with open(L.exe, "rb") as f:
                    if f.read() != new_build:
                        raise RuntimeError("the launcher listening is not the new build")
                self.stop_pids(exe)
                L.stop()
        finally:
            self.stop_pids(exe, signal.SIGKILL)
            L.stop(kill=True)
        med, _, hi = stats(downtime)
        self.report.row("update", "downtime, \"applying\" answer to the new launcher listening",
                        f"{med:.2f} s (max {hi:.2f}; port closed {statistics.median(closed):.2f} s)",
                        "", "", "<= 1.5 s", hi <= 1.5)

    def stop_pids(self, exe, sig=signal.SIGTERM):
        pids = self.launcher_pids(exe)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

        def ended(pid):
            # Its exe link goes with the main thread; the others still map
            # the file (copying over it fails) until the last one is out.
            return proc_kib(pid, "Threads") <= 1 and proc_kib(pid, "VmSize") == 0
        wait_until("the updated launcher to end", lambda: all(ended(p) for p in pids), 15)

    # -- memory and idle, from the launcher runs above

    def case_memory_idle(self, idle_launcher, idle_cpu0, idle_t0):
        rep = self.report
        kinds = [("no digest", self.single_runs)]
        if getattr(self, "sha_runs", None):
            kinds.append(("with \"sha256\"", self.sha_runs))
        for kind, runs in kinds:
            ratio = [r.rss_kib / r.idle_rss for r in runs]
            peak = [r.rss_kib / KiB for r in runs]
            idle = [r.idle_rss / KiB for r in runs]
            rep.row("memory", f"peak RSS during a {self.size // MiB} MiB download, {kind}",
                    f"{statistics.median(peak):.1f} MiB (max {max(peak):.1f}; "
                    f"idle {statistics.median(idle):.1f} MiB)",
                    f"curl {statistics.median(self.curl_rss) / KiB:.1f} MiB", "",
                    "<= 32 MiB", max(peak) <= 32)
            rep.row("memory", f"peak / idle RSS, {kind}", "", "", fmt_ratio(ratio), "<= 1.2",
                    max(ratio) <= 1.2)
        st = Launcher.start_times
        rep.row("idle", "start to listening", f"{statistics.median(st) * 1000:.1f} ms "
                f"(max {max(st) * 1000:.1f}, {len(st)} starts)", "", "", "<= 50 ms",
                statistics.median(st) <= 0.05)
        wait = self.args.idle_seconds - (time.perf_counter() - idle_t0)
        if wait > 0:
            log(f"idle: waiting {wait:.0f} s more")
            time.sleep(wait)
        span = time.perf_counter() - idle_t0
        share = (idle_launcher.cpu() - idle_cpu0) / span
        rss = idle_launcher.status_kib("VmRSS") / KiB
        rep.row("idle", "RSS, network monitor and throttler running", f"{rss:.1f} MiB", "", "",
                "<= 16 MiB", rss <= 16)
        rep.row("idle", f"CPU over {span:.0f} s idle, network monitor and throttler running",
                f"{share * 100:.3f} %", "", "", "< 0.1 %", share < 0.001)

    # -- whole run

    def run(self):
        t_start = time.perf_counter()
        self.load_start = os.getloadavg()
        self.generate()
        self.make_tls()
        self.nginx = Nginx(self.tmp, self.www, f"{self.args.paced_mib}m", self.tls)
        try:
            self.warm_cache()
            idle = self.launcher({"probe": resource("probe", 3, self.nginx.url("probe.txt"))})
            idle.start()
            time.sleep(0.5)
            idle_cpu0, idle_t0 = idle.cpu(), time.perf_counter()
            try:
                cases = self.args.cases.split(",")
                for c in ("single", "sha", "many", "https", "many_large", "zip", "limit",
                          "resume", "network", "update"):
                    if c in cases:
                        log(f"case {c}")
                        getattr(self, "case_" + c)()
                if "single" in cases:
                    self.case_memory_idle(idle, idle_cpu0, idle_t0)
            finally:
                idle.stop()
        finally:
            self.nginx.stop()
        self.elapsed = time.perf_counter() - t_start
        self.load_end = os.getloadavg()

    def write(self, path):
        cpu = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        flags = set()
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
        sha = "with SHA instructions" if "sha_ni" in flags else "no SHA instructions"
        simd = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "no AVX2"
        mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GiB
        lines = [
            "# Download engine benchmarks",
            "",
            f"Written by `bench/run.sh` on {datetime.date.today().isoformat()}: "
            f"{os.cpu_count()} cores ({cpu}; {simd}, {sha}), {mem:.0f} GiB RAM, Linux {platform.release()}, "
            f"file system of `{self.args.tmp or tempfile.gettempdir()}`; "
            f"the whole run took {self.elapsed:.0f} s; load average (1, 5, 15 min) "
            f"{fmt_load(self.load_start)} at the start, {fmt_load(self.load_end)} at the end.",
            "",
            "Every tool downloads from one local nginx (sendfile, files in the page cache). "
            "Each case ran the launcher (A) and its peer (B) in alternating pairs, "
            f"A B A B, {self.n} pairs after one warm-up pair per case (the speed-limit "
            "case runs every tool in turn, round after round); a ratio is A/B of one pair, "
            "given as the median (min–max) over the pairs, and the times are medians. "
            "The launcher is timed from the POST of /api/download/on-demand with "
            "\"sync\": true to its answer (the file is then verified and flushed to "
            "disk); its CPU is utime+stime of the process over that span. "
            "In the cases of many resources it is timed from the POST of "
            "/api/download/start to the log line that ends the run (every \"completed\" "
            "record is then on disk), and each run starts from an empty state. "
            "Peers are timed as whole processes (CPU of the process and its children).",
            "",
            "| case | measure | launcher | peer | ratio | goal | met |",
            "|---|---|---|---|---|---|---|",
        ]
        for r in self.report.rows:
            lines.append("| " + " | ".join(r) + " |")
        lines += ["", "Tools: " + "; ".join(tool_versions()), "", NOTES]
        with open(path, "w") as f:
            f.write("\n".join(lines).rstrip("\n") + "\n")


NOTES = """\
Notes on the measures:

- `curl -o file && sync` is curl followed by `sync`: the time until the file
  is on disk, which the launcher also waits for before it answers. Its CPU is
  that of the two processes; the kernel's flusher threads that write the data
  back for `sync` are not counted, while the launcher starts the write-back
  itself and so is charged for it.
- The speed-limit rate is the file size over the whole time (request to
  answer for the launcher, process start to end for the peers), against the
  limit; the peers' values are for comparison only.
- The resume case serves the file paced (`limit_rate`, 64 KiB sends), so
  that what nginx counts as sent is what reached the client when it is
  killed; "re-fetched" is how much of the partial file the second request
  asked for again (its `Range` start against the bytes on disk).
- The many-resource cases install every file with its own "completed"
  record, which is on disk (file, directory entry, state file) before the
  run ends. aria2c 1.36 flushes its control file about three times per file
  (seen with strace), so `aria2c -i` is no baseline without flushes on this
  disk; `curl -K` (one connection, nothing flushed) is.
- The HTTPS case serves the same files from the same nginx over TLS
  (TLS 1.3, a P-256 certificate of a CA the bench makes with the openssl
  command). The launcher trusts that CA through `SSL_CERT_FILE` (read by
  its HTTP client as the CA bundle), curl through `--cacert`. Both keep
  their connection between files.
- The hashed case's `openssl dgst -sha256` is timed on the file in the page
  cache, after `curl && sync`; "the slower of the two" takes, in each pair,
  the longer of `curl -o file && sync` and that hashing alone.
- Peak RSS is `VmHWM`, reset through `clear_refs` before the request; idle
  RSS is `VmRSS` just before it. Idle CPU is a separate launcher left alone
  for the whole run (at least 60 s); start to listening is from spawning the
  process to the first accepted TCP connection, over every start in the run.
- The network case runs a launcher in a network namespace made by the bench
  (a veth link, its probe and a paced download from an nginx on the
  namespace's loopback); each change adds a new address to the link and
  deletes the old one in one `ip -batch`, timed from starting `ip` to the
  "[Download] ... paused" line in the launcher's log.
- The update downtime is from the "applying" answer of POST
  /api/update/apply (feed and new build from the local nginx; the new
  build is the same program with bytes appended) to the first accepted TCP
  connection on the port after the old launcher has ended; "port closed"
  is the part after that end.
"""


def fmt_load(load):
    return "/".join(f"{v:.1f}" for v in load)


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


def tool_versions():
    def first(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
            return (p.stdout or p.stderr).splitlines()[0].strip()
        except (OSError, IndexError):
            return "?"
    return [first(["curl", "--version"]).split(" (")[0], first(["wget", "--version"]).split(" built")[0],
            first(["aria2c", "--version"]), first(["unzip", "-v"]).split(",")[0],
            first(["nginx", "-v"]).replace("nginx version: ", ""), first(["openssl", "version"])]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build", help="CMake build directory")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    ap.add_argument("--tmp", default=None, help="where to put the generated files")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--limit-mb", type=int, default=256)
    ap.add_argument("--limit-rate-mib", type=int, default=32)
    ap.add_argument("--limit-rounds", type=int, default=5)
    ap.add_argument("--resume-mb", type=int, default=32)
    ap.add_argument("--paced-mib", type=int, default=16, help="server rate of the resume case")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--many-count", type=int, default=1000)
    ap.add_argument("--many-kib", type=int, default=10)
    ap.add_argument("--large-count", type=int, default=10000)
    ap.add_argument("--large-kib", type=int, default=1)
    ap.add_argument("--large-pairs", type=int, default=3)
    ap.add_argument("--net-changes", type=int, default=5, help="address changes of the network case")
    ap.add_argument("--net-rate-kib", type=int, default=256,
                    help="server rate of the network case's download")
    ap.add_argument("--update-runs", type=int, default=3)
    ap.add_argument("--cases",
                    default="single,sha,many,https,many_large,zip,limit,resume,network,update")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--profile", default=None, metavar="DIR",
                    help="record a CPU profile (perf, cpu-clock) of every timed launcher "
                         "request into DIR; the timings then include perf's cost")
    args = ap.parse_args()

    if args.profile:
        os.makedirs(args.profile, exist_ok=True)
        Launcher.profile_dir = os.path.abspath(args.profile)
    b = Bench(args)
    try:
        b.run()
        b.write(args.out)
        log(f"wrote {args.out} ({b.elapsed:.0f} s)")
        with open(args.out) as f:
            print(f.read())
    finally:
        if not args.keep:
            shutil.rmtree(b.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
