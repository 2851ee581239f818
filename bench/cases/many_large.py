"""Ten times as many resources: the time per resource stays flat."""

import statistics

from common import KiB

from cases.many import many, curl_config


def run(b):
    count, size = b.args.large_count, b.args.large_kib * KiB
    n = b.args.large_pairs
    # curl, not aria2c: aria2c takes minutes for this many files here.
    r = many(b, count, size, {"`curl -K`": lambda u, n: curl_config(b, u, n)}, n)["`curl -K`"]
    case = f"{count} x {b.args.large_kib} KiB, /api/download/start"
    rep = b.report
    rep.pair_row(case, "wall", "`curl -K`", r, "wall", lambda p: p[0], lambda p: p[1])
    per = statistics.median(p[0].wall for p in r) / count
    text = f"{per * 1000:.2f} ms"
    if getattr(b, "many_per_res", None):
        growth = per / b.many_per_res
        rep.row(case, f"time per resource, against {b.args.many_count} resources", text, "",
                f"{growth:.2f}", "<= 1.2 (flat)", growth <= 1.2)
    else:
        rep.row(case, "time per resource", text, "", "", "", None)
