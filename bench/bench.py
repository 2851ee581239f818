#!/usr/bin/env python3
"""Download engine benchmarks: the launcher against curl, wget, aria2c and
unzip, every tool fetching the same generated files from one local nginx.

Each case runs the launcher (A) and a peer (B) in alternating pairs after a
warm-up pair, and reports the median of the per-pair ratios A/B with their
minimum and maximum. Run through bench/run.sh, which builds first. One
module per case in cases/; `--smoke` runs every case once on tiny files
(nothing timed is judged) and skips the peers that are not installed.
"""

import argparse
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import common
from common import GiB, MiB, Report, drop, log, sha256_of, resource
from launcher import Launcher
from nginx import Nginx
from cases import (https, limit, many, many_large, memory_idle, network, resume, segmented,
                   sha, single, unpack, update)

# The cases in the order they run; "memory_idle" reads the single case's runs.
CASES = {"single": single, "sha": sha, "many": many, "https": https, "many_large": many_large,
         "zip": unpack, "limit": limit, "resume": resume, "segmented": segmented,
         "network": network, "update": update}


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
        self.seg_size = args.seg_mb * MiB
        self.exe = os.path.join(args.build, "src", "velloran-launcher")
        self.extract_exe = os.path.join(args.build, "bench", "vl-bench-extract")
        self.next_exe = os.path.join(args.build, "tests", "release", "velloran-launcher-next")
        self.roots = 0

    def launcher(self, resources, speed_limit=0, env=None, settings=None):
        self.roots += 1
        return Launcher(self.exe, os.path.join(self.tmp, f"app{self.roots}"), resources,
                        self.nginx, speed_limit, env, settings)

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
        for name, size in (("lim.bin", self.lim_size), ("res.bin", self.res_size),
                           ("seg.bin", self.seg_size)):
            with open(big, "rb") as src, open(os.path.join(self.www, name), "wb") as dst:
                dst.write(src.read(size))
        self.res_sha = sha256_of(os.path.join(self.www, "res.bin"))
        self.seg_sha = sha256_of(os.path.join(self.www, "seg.bin"))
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

    def run(self):
        t_start = time.perf_counter()
        self.load_start = os.getloadavg()
        self.generate()
        self.make_tls()
        self.nginx = Nginx(self.tmp, self.www, f"{self.args.paced_mib}m", self.tls,
                           f"{self.args.capped_mib}m")
        try:
            self.warm_cache()
            idle = self.launcher({"probe": resource("probe", 3, self.nginx.url("probe.txt"))})
            idle.start()
            time.sleep(0.5)
            idle_cpu0, idle_t0 = idle.cpu(), time.perf_counter()
            try:
                cases = self.args.cases.split(",")
                for name, case in CASES.items():
                    if name in cases:
                        log(f"case {name}")
                        case.run(self)
                if "single" in cases:
                    memory_idle.run(self, idle, idle_cpu0, idle_t0)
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
- The segmented case serves one file from nginx with `limit_rate` per
  connection (as a CDN edge caps each range) and without it. The launcher
  runs with "connections_per_file" and a "sha256", timed like the other
  cases (verified and flushed); `aria2c -x8 -s8 -k1M` and `curl` write
  without a digest. "Last byte served" is when nginx logged the last
  request of the download (it logs a request once its last byte is sent),
  to the launcher's answer. The resume row counts every byte nginx sent
  for the file across the killed and the second launcher, minus its size.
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
  build is the tests' second build, which differs only in its version) to
  the first accepted TCP connection on the port after the old launcher has
  ended; "port closed" is the part after that end.
"""


def fmt_load(load):
    return "/".join(f"{v:.1f}" for v in load)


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


# Tiny files, one pair, one round: minutes of bench in seconds.
SMOKE_ARGS = dict(pairs=1, size_mb=4, limit_mb=1, limit_rounds=1, resume_mb=2, paced_mib=4,
                  idle_seconds=0, many_count=5, many_kib=1, large_count=10, large_pairs=1,
                  net_changes=1, net_rate_kib=64, update_runs=1, seg_mb=4, seg_connections=2, seg_pairs=1,
                  capped_mib=1)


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
    ap.add_argument("--seg-mb", type=int, default=512, help="file of the segmented case")
    ap.add_argument("--seg-connections", type=int, default=8)
    ap.add_argument("--seg-pairs", type=int, default=3)
    ap.add_argument("--capped-mib", type=int, default=8,
                    help="server rate per connection of the segmented case")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--smoke", action="store_true",
                    help="every case once on tiny files, to see that the bench runs; "
                         "peers that are not installed are skipped")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--profile", default=None, metavar="DIR",
                    help="record a CPU profile (perf, cpu-clock) of every timed launcher "
                         "request into DIR; the timings then include perf's cost")
    args = ap.parse_args()
    # nginx and ip live in /usr/sbin, which a user's PATH may leave out.
    os.environ["PATH"] += os.pathsep + "/usr/sbin" + os.pathsep + "/sbin"
    if args.smoke:
        common.SMOKE = True
        for k, v in SMOKE_ARGS.items():
            setattr(args, k, v)
    if max(args.limit_mb, args.resume_mb, args.seg_mb) > args.size_mb:
        ap.error("--limit-mb, --resume-mb and --seg-mb take prefixes of the --size-mb file")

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
