"""One large file with "sha256": against curl, sync and openssl dgst, and aria2c --checksum."""

import os

from common import peer, MiB, Run, run_steps, resource, pairs


def run(b):
    L = b.launcher({"hashed": resource("hashed", b.size, b.nginx.url("big.bin"),
                                          b.big_sha)})
    url, dst = b.nginx.url("big.bin"), os.path.join(b.out, "big.bin")
    b.sha_runs = []
    ours = b.ours(L, "hashed", b.sha_runs)
    case = f"{b.size // MiB} MiB with \"sha256\""

    def curl_sync_dgst():
        s = run_steps([["curl", "-s", "-f", "-o", dst, url], ["sync"],
                       ["openssl", "dgst", "-sha256", dst]])
        # openssl runs after the sync, on a file in the page cache: its
        # time alone is the hashing of the file on this CPU.
        dgst = Run(s[2].wall - s[1].wall, s[2].cpu - s[1].cpu)
        bound = s[1] if s[1].wall >= dgst.wall else dgst
        return Run(s[2].wall, s[2].cpu, s[2].rss_kib, synced=s[1], dgst=dgst, bound=bound)
    r = pairs("sha/curl", ours, curl_sync_dgst, b.n, b.clean_out)
    rep = b.report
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

    if peer("sha", "aria2c"):
        def aria():
            return run_steps([["aria2c", "-q", "-x1", "-d", b.out, "-o", "big.bin",
                               "--allow-overwrite=true", "--auto-file-renaming=false",
                               f"--checksum=sha-256={b.big_sha}", url]])[0]
        r = pairs("sha/aria2c", ours, aria, b.n, b.clean_out, warmup=False)
        rep.pair_row(case, "wall", "`aria2c -x1 --checksum=sha-256`", r, "wall",
                     lambda p: p[0], lambda p: p[1], "<= 0.25", 0.25)
