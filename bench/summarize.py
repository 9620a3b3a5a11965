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
# JWE, 1 KiB of content unless named: (encrypt, decrypt).
for case, (enc, dec) in {
    "dir+A128GCM": (0.7, 0.6),
    "A128KW+A128GCM": (0.8, 0.75),
    "RSA-OAEP-256+A256GCM": (0.97, 0.98),
    "ECDH-ES+A128KW+A128GCM/P-256": (0.93, 0.93),
    "dir+A256GCM/1MiB": (0.9, 0.9),
    "A128KW+A128CBC-HS256": (0.8, 0.75),
}.items():
    TARGETS["jwe/" + case + "/encrypt"] = enc
    TARGETS["jwe/" + case + "/decrypt"] = dec
TARGETS["jwe/general3/encrypt"] = 0.9
TARGETS["jwe/general3/decrypt_last"] = 0.9
TARGETS["import/pem/P-256"] = 0.8
TARGETS["import/pem/RSA-2048"] = 0.8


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
