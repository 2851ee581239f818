"""The speed limit against the limits of curl, wget and aria2c."""

import os

from common import peer, MiB, run_steps, log, resource, stats


def run(b):
    limit = b.args.limit_rate_mib * MiB
    L = b.launcher({"lim": resource("lim", b.lim_size, b.nginx.url("lim.bin"))},
                      speed_limit=limit)
    url, dst = b.nginx.url("lim.bin"), os.path.join(b.out, "lim.bin")
    runs = []
    ours = b.ours(L, "lim", runs)
    rate = f"{b.args.limit_rate_mib}M"
    tools = {
        "launcher": ours,
        "`curl --limit-rate`": lambda: run_steps(
            [["curl", "-s", "-f", "--limit-rate", rate, "-o", dst, url]])[0],
        "`wget --limit-rate`": lambda: run_steps(
            [["wget", "-q", f"--limit-rate={rate.lower()}", "-O", dst, url]])[0],
        "`aria2c --max-download-limit`": lambda: run_steps(
            [["aria2c", "-q", "-x1", "-d", b.out, "-o", "lim.bin",
              "--allow-overwrite=true", "--auto-file-renaming=false",
              f"--max-download-limit={rate}", url]])[0],
    }
    for tool, name in (("wget", "`wget --limit-rate`"), ("aria2c", "`aria2c --max-download-limit`")):
        if not peer("limit", tool):
            del tools[name]
    # Rounds of every tool in turn; the measure is each tool's own rate
    # against the limit, so the rounds only spread drift evenly. The
    # file is in the page cache already, so no warm-up round.
    dev = {k: [] for k in tools}
    for i in range(b.args.limit_rounds):
        for name, fn in tools.items():
            b.clean_out()
            os.sync()
            r = fn()
            dev[name].append((b.lim_size / r.wall) / limit - 1)
        log(f"limit round {i + 1}/{b.args.limit_rounds}: "
            + ", ".join(f"{k} {v[-1] * 100:+.2f} %" for k, v in dev.items()))
    case = f"speed limit {b.args.limit_rate_mib} MiB/s, {b.lim_size // MiB} MiB"
    for name, d in dev.items():
        med, lo, hi = stats(d)
        ours_row = name == "launcher"
        b.report.row(case, f"rate vs limit, {name}",
                        f"{med * 100:+.2f} % ({lo * 100:+.2f}–{hi * 100:+.2f})"
                        if ours_row else "", "" if ours_row else
                        f"{med * 100:+.2f} % ({lo * 100:+.2f}–{hi * 100:+.2f})", "",
                        "within ±1 %" if ours_row else "",
                        abs(med) <= 0.01 if ours_row else None)
