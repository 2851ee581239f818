"""Unpacking one stored ZIP entry against unzip."""

import os

from common import MiB, run_steps, pairs


def run(b):
    zipf = os.path.join(b.www, "big.zip")
    target = os.path.join(b.out, "unpacked")

    def ours():
        return run_steps([[b.extract_exe, zipf, target]])[0]

    def unzip():
        return run_steps([["unzip", "-o", "-q", zipf, "-d", target]])[0]
    r = pairs("zip/unzip", ours, unzip, b.n, b.clean_out)
    case = f"{b.size // MiB} MiB ZIP, one stored entry, unpacking alone"
    b.report.pair_row(case, "wall", "`unzip -o`", r, "wall", lambda p: p[0],
                         lambda p: p[1], "<= 0.33", 1 / 3)
    b.report.pair_row(case, "CPU", "`unzip -o`", r, "cpu", lambda p: p[0],
                         lambda p: p[1])
