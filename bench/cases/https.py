"""Many small resources over HTTPS against plain HTTP and curl -K."""

import statistics

from common import KiB, pairs

from cases.many import many_launcher, many_urls, curl_config


def run(b):
    count, size = b.args.many_count, b.args.many_kib * KiB
    https = many_launcher(b, count, size, tls=True)
    http = many_launcher(b, count, size)
    urls, names = many_urls(b, count, size, tls=True)
    case = f"{count} x {b.args.many_kib} KiB over HTTPS, /api/download/start"
    rep = b.report
    first, second = (lambda p: p[0]), (lambda p: p[1])
    r1 = pairs(f"https {count}x{size}/launcher over http", https, http, b.n, b.clean_out)
    rep.pair_row(case, "wall", "the launcher over plain HTTP", r1, "wall", first, second,
                 "<= 1.3", 1.3)
    rep.pair_row(case, "CPU", "the launcher over plain HTTP", r1, "cpu", first, second)
    per = statistics.median(p[1].wall for p in r1) / count
    rep.row(f"{count} x {b.args.many_kib} KiB, /api/download/start (paired with HTTPS)",
            "time per resource, plain HTTP", f"{per * 1000:.2f} ms", "", "", "<= 0.8 ms",
            per <= 0.0008)

    def curl_tls():
        return curl_config(b, urls, names, ["--cacert", b.ca])
    r2 = pairs(f"https {count}x{size}/curl -K", https, curl_tls, b.n, b.clean_out,
               warmup=False)
    rep.pair_row(case, "wall", "`curl -K` over HTTPS", r2, "wall", first, second)
    per = statistics.median(p[0].wall for p in r1 + r2) / count
    rep.row(case, "time per resource", f"{per * 1000:.2f} ms", "", "", "", None)
