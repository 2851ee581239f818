"""Many small resources through /api/download/start against aria2c -i and curl -K."""

import json
import os
import statistics
import time

from common import peer, KiB, run_steps, resource, pairs


def small_files(b, count, size):
    """`count` files of `size` bytes under www/<count>x<size>/ (made once):
    the folder's name and the file names."""
    folder = f"{count}x{size}"
    names = [f"r{i:05d}.bin" for i in range(count)]
    d = os.path.join(b.www, folder)
    if not os.path.isdir(d):
        os.makedirs(d)
        os.chmod(d, 0o755)
        for name in names:
            with open(os.path.join(d, name), "wb") as f:
                f.write(os.urandom(size))
            os.chmod(os.path.join(d, name), 0o644)
    return folder, names


def many_urls(b, count, size, tls=False):
    folder, names = small_files(b, count, size)
    url = b.nginx.tls_url if tls else b.nginx.url
    return [url(f"{folder}/{name}") for name in names], names


def many_launcher(b, count, size, tls=False):
    """A function installing `count` resources of `size` bytes with one
    launcher through POST /api/download/start (over HTTPS when `tls`)."""
    urls, names = many_urls(b, count, size, tls)
    ids = [f"r{i:05d}" for i in range(count)]
    # All "blocking": an empty start request takes them all (a list of
    # ten thousand keys would exceed the API's body limit).
    res = {rid: dict(resource(rid, size, url, target=f"data/{name}"), priority="blocking")
           for rid, url, name in zip(ids, urls, names)}
    L = b.launcher(res, env={"SSL_CERT_FILE": b.ca} if tls else None)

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


def many(b, count, size, peers, n):
    """The launcher installing `count` resources of `size` bytes through
    POST /api/download/start, against each peer fetching the same files
    (`peers`: name -> function of the URL list); pairs per peer."""
    urls, names = many_urls(b, count, size)
    ours = many_launcher(b, count, size)
    out = {}
    for i, (name, make) in enumerate(peers.items()):
        def peer(make=make):
            return make(urls, names)
        out[name] = pairs(f"many {count}x{size}/{name}", ours, peer, n, b.clean_out,
                          warmup=i == 0)
    return out


def aria_list(b, jobs):
    def go(urls, names):
        lst = os.path.join(b.tmp, "aria2.list")
        with open(lst, "w") as f:
            for url, name in zip(urls, names):
                f.write(f"{url}\n  out={name}\n")
        return run_steps([["aria2c", "-q", "-i", lst, f"-j{jobs}", "-d", b.out,
                           "--allow-overwrite=true", "--auto-file-renaming=false"]])[0]
    return go


def curl_config(b, urls, names, extra=()):
    cfg = os.path.join(b.tmp, "curl.cfg")
    with open(cfg, "w") as f:
        for url, name in zip(urls, names):
            f.write(f'url = "{url}"\noutput = "{os.path.join(b.out, name)}"\n')
    return run_steps([["curl", "-s", "-f", *extra, "-K", cfg]])[0]


def run(b):
    count, size = b.args.many_count, b.args.many_kib * KiB
    peers = {"`curl -K`": lambda u, n: curl_config(b, u, n)}
    if peer("many", "aria2c"):
        peers = {"`aria2c -i -j1`": aria_list(b, 1), "`aria2c -i -j5`": aria_list(b, 5), **peers}
    r = many(b, count, size, peers, b.n)
    case = f"{count} x {b.args.many_kib} KiB, /api/download/start"
    rep = b.report
    first = lambda p: p[0]
    second = lambda p: p[1]
    if "`aria2c -i -j1`" in r:
        rep.pair_row(case, "wall", "`aria2c -i -j1`", r["`aria2c -i -j1`"], "wall", first,
                     second, "<= 1.0", 1.0)
        rep.pair_row(case, "CPU", "`aria2c -i -j1`", r["`aria2c -i -j1`"], "cpu", first, second)
        rep.pair_row(case, "wall", "`aria2c -i -j5`", r["`aria2c -i -j5`"], "wall", first, second)
    rep.pair_row(case, "wall", "`curl -K`", r["`curl -K`"], "wall", first, second)
    ours = [p[0].wall for runs in r.values() for p in runs]
    b.many_per_res = statistics.median(ours) / count
    rep.row(case, "time per resource", f"{b.many_per_res * 1000:.2f} ms", "", "",
            "<= 0.8 ms", b.many_per_res <= 0.0008)
