#!/usr/bin/env python3
"""Turns the JSON output of quillon_bench (run with repetitions) into the
Markdown table of bench/README.md: the median of each counter, the spread of
the ratio, and the target of each row.

    summarize.py results.json
"""
import json
import sys

# The targets: the library's throughput over the baseline's.
TARGETS = {
    "generate/HS256": 0.6,
    "verify/HS256": 0.35,
    "general3/verify_keyring": 0.9,
}
for alg in ("RS256", "PS256", "ES256", "ES384", "EdDSA"):
    TARGETS["generate/" + alg] = 0.95
    TARGETS["verify/" + alg] = 0.95


def main(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "aggregate":
            continue
        name = b["run_name"].removesuffix("/manual_time")
        rows.setdefault(name, {})[b["aggregate_name"]] = b
    ctx = data["context"]
    print(f"{ctx.get('date', '')}, {ctx.get('num_cpus')} CPUs at "
          f"{ctx.get('mhz_per_cpu')} MHz, load average "
          f"{', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))}")
    print()
    print("| benchmark | ratio (median) | ratio cv | target | met | quillon µs "
          "| baseline µs | allocs (hooks) | OpenSSL allocs quillon / baseline |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, agg in rows.items():
        med = agg.get("median")
        if not med:
            continue
        cv = agg.get("cv", {}).get("ratio")
        target = TARGETS.get(name)
        met = "" if target is None else ("yes" if med["ratio"] >= target else "no")
        print(f"| {name} | {med['ratio']:.3f} | "
              f"{'' if cv is None else f'{cv * 100:.1f}%'} | "
              f"{'' if target is None else f'≥ {target}'} | {met} | "
              f"{med['quillon_us']:.2f} | {med['baseline_us']:.2f} | "
              f"{med['allocs']:.0f} | {med['ossl_allocs']:.0f} / "
              f"{med['base_ossl_allocs']:.0f} |")


if __name__ == "__main__":
    main(sys.argv[1])
