"""Downtime of a self-update."""

import hashlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import time

from common import log, proc_kib, wait_until, port_open, resource, stats


def launcher_pids(b, exe):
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


def run(b):
    # The second build of the tests differs only in its version, which the
    # launcher checks by running the new build before it swaps it in.
    with open(b.next_exe, "rb") as f:
        new_build = f.read()
    out = subprocess.run([b.next_exe, "version"], capture_output=True, text=True).stdout
    version = out.split()[-1].lstrip("v")
    new_path = os.path.join(b.www, "launcher-new.bin")
    with open(new_path, "wb") as f:
        f.write(new_build)
    feed = {"version": version, "download_url": b.nginx.url("launcher-new.bin"),
            "checksum": hashlib.sha256(new_build).hexdigest()}
    with open(os.path.join(b.www, "version.json"), "w") as f:
        json.dump(feed, f)
    for name in ("launcher-new.bin", "version.json"):
        os.chmod(os.path.join(b.www, name), 0o644)
    L = b.launcher({"probe": resource("probe", 3, b.nginx.url("probe.txt"))})
    exe = os.path.realpath(L.exe)
    downtime, closed = [], []
    try:
        for i in range(b.args.update_runs):
            shutil.copy2(b.exe, L.exe)  # the old build again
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
            log(f"update {i + 1}/{b.args.update_runs}: listening {t1 - t0:.3f} s after "
                f"the answer (port closed {t1 - t_exit:.3f} s)")
            with open(L.exe, "rb") as f:
                if f.read() != new_build:
                    raise RuntimeError("the launcher listening is not the new build")
            stop_pids(b, exe)
            L.stop()
    finally:
        stop_pids(b, exe, signal.SIGKILL)
        L.stop(kill=True)
    med, _, hi = stats(downtime)
    b.report.row("update", "downtime, \"applying\" answer to the new launcher listening",
                    f"{med:.2f} s (max {hi:.2f}; port closed {statistics.median(closed):.2f} s)",
                    "", "", "<= 1.5 s", hi <= 1.5)


def stop_pids(b, exe, sig=signal.SIGTERM):
    pids = launcher_pids(b, exe)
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
