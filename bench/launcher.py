"""One launcher process in an application root of its own, and its API."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import time

from common import CLK_TCK, Run, drop, free_port, proc_kib


class Launcher:
    """One launcher process in an application root of its own."""

    start_times = []  # start to listening, every start
    profile_dir = None  # with --profile: perf data of every timed request
    profiles = 0

    def __init__(self, exe, root, resources, nginx, speed_limit=0, env=None, settings=None):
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
                    "update_feed_url": nginx.url("version.json"), **(settings or {})}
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
        self.t_answer = time.perf_counter()
        wall = self.t_answer - t0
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
