"""Memory during the single-file downloads, start-up time and the idle launcher."""

import statistics
import time

from common import KiB, MiB, log, fmt_ratio
from launcher import Launcher


def run(b, idle_launcher, idle_cpu0, idle_t0):
    rep = b.report
    kinds = [("no digest", b.single_runs)]
    if getattr(b, "sha_runs", None):
        kinds.append(("with \"sha256\"", b.sha_runs))
    for kind, runs in kinds:
        ratio = [r.rss_kib / r.idle_rss for r in runs]
        peak = [r.rss_kib / KiB for r in runs]
        idle = [r.idle_rss / KiB for r in runs]
        rep.row("memory", f"peak RSS during a {b.size // MiB} MiB download, {kind}",
                f"{statistics.median(peak):.1f} MiB (max {max(peak):.1f}; "
                f"idle {statistics.median(idle):.1f} MiB)",
                f"curl {statistics.median(b.curl_rss) / KiB:.1f} MiB", "",
                "<= 32 MiB", max(peak) <= 32)
        rep.row("memory", f"peak / idle RSS, {kind}", "", "", fmt_ratio(ratio), "<= 1.2",
                max(ratio) <= 1.2)
    st = Launcher.start_times
    rep.row("idle", "start to listening", f"{statistics.median(st) * 1000:.1f} ms "
            f"(max {max(st) * 1000:.1f}, {len(st)} starts)", "", "", "<= 50 ms",
            statistics.median(st) <= 0.05)
    wait = b.args.idle_seconds - (time.perf_counter() - idle_t0)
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
