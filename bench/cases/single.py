"""The launcher against curl, aria2c and wget on one large file, no digest."""

import os

from common import peer, MiB, Run, run_steps, resource, pairs


def run(b):
    L = b.launcher({"plain": resource("plain", b.size, b.nginx.url("big.bin"))})
    url, dst = b.nginx.url("big.bin"), os.path.join(b.out, "big.bin")
    b.single_runs = []
    ours = b.ours(L, "plain", b.single_runs)
    case = f"{b.size // MiB} MiB, no digest"

    def curl_sync():
        s = run_steps([["curl", "-s", "-f", "-o", dst, url], ["sync"]])
        return Run(s[1].wall, s[1].cpu, s[1].rss_kib, curl=s[0])
    r = pairs("single/curl", ours, curl_sync, b.n, b.clean_out)
    b.curl_rss = [p[1].curl.rss_kib for p in r]
    rep = b.report
    rep.pair_row(case, "wall", "`curl -o file`", r, "wall", lambda p: p[0], lambda p: p[1].curl)
    rep.pair_row(case, "CPU", "`curl -o file`", r, "cpu", lambda p: p[0], lambda p: p[1].curl)
    rep.pair_row(case, "wall", "`curl -o file && sync`", r, "wall", lambda p: p[0],
                 lambda p: p[1], "<= 1.0", 1.0)
    rep.pair_row(case, "CPU", "`curl -o file && sync`", r, "cpu", lambda p: p[0],
                 lambda p: p[1], "<= 1.0", 1.0)

    if peer("single", "aria2c"):
        def aria():
            return run_steps([["aria2c", "-q", "-x1", "-d", b.out, "-o", "big.bin",
                               "--allow-overwrite=true", "--auto-file-renaming=false", url]])[0]
        r = pairs("single/aria2c", ours, aria, b.n, b.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`aria2c -x1`", r, "wall", lambda p: p[0], lambda p: p[1],
                     "< 1", 0.999)

    if peer("single", "wget"):
        def wget():
            return run_steps([["wget", "-q", "-O", dst, url]])[0]
        r = pairs("single/wget", ours, wget, b.n, b.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`wget`", r, "wall", lambda p: p[0], lambda p: p[1],
                     "< 1", 0.999)
