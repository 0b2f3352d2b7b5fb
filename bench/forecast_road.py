#!/usr/bin/python3
"""The forecasting road against the baselines on held-out tails.

For each series the last H values are held out; the rest goes through exactly the defaults-only
commands

    bpimport -b -c COL -o s.pat train.csv && bpfit -b -n H -o s s.pat && bpforecast -b -n H --ensemble s.run

and the forecast's mean absolute error on the tail is printed beside persistence, seasonal naive,
a linear autoregression with its order by AIC, and additive Holt-Winters (Holt's linear trend
where there is no season), all fitted here on the same training part. A ratio above 1.1 with
"no" in the last column would be a forecast worse than the best simple one that bpfit did not
own up to.

Usage: bench/forecast_road.py BUILD_DIR [REALDATA_DIR]   (needs numpy: the system's python3)
"""
import csv
import math
import os
import subprocess
import sys
import tempfile

import numpy as np


def persistence(train, h, m):
    return np.full(h, train[-1])


def seasonal_naive(train, h, m):
    if m <= 1:
        return None
    return np.array([train[len(train) - m + (k % m)] for k in range(h)])


def ar_aic(train, h, m):
    y = np.asarray(train, float)
    pmax = max(1, min(len(y) // 4 - 1, max(8, m + 1)))
    best = None
    for p in range(1, pmax + 1):
        X = np.column_stack([np.ones(len(y) - pmax)] + [y[pmax - i - 1:len(y) - i - 1] for i in range(p)])
        t = y[pmax:]
        beta, *_ = np.linalg.lstsq(X, t, rcond=None)
        rss = float(np.sum((X @ beta - t) ** 2))
        aic = len(t) * math.log(max(rss / len(t), 1e-300)) + 2 * (p + 1)
        if best is None or aic < best[0]:
            best = (aic, p)
    p = best[1]
    X = np.column_stack([np.ones(len(y) - p)] + [y[p - i - 1:len(y) - i - 1] for i in range(p)])
    beta, *_ = np.linalg.lstsq(X, y[p:], rcond=None)
    hist = list(y)
    for _ in range(h):
        hist.append(beta[0] + sum(beta[i + 1] * hist[-1 - i] for i in range(p)))
    return np.array(hist[len(y):])


def holt_winters(train, h, m):
    """Additive Holt-Winters, smoothing constants by the least one-step squared error on a grid."""
    y = np.asarray(train, float)
    grid = [0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.9]
    seasonal = m > 1 and len(y) >= 2 * m
    best = None
    for a in grid:
        for b in [0.01, 0.05, 0.1, 0.2]:
            for g in (grid[:5] if seasonal else [0.0]):
                if seasonal:
                    level = y[:m].mean()
                    trend = (y[m:2 * m].mean() - y[:m].mean()) / m
                    season = list(y[:m] - level)
                else:
                    level, trend, season = y[0], y[1] - y[0], [0.0]
                sse = 0.0
                start = m if seasonal else 1
                for t in range(start, len(y)):
                    s = season[t % m] if seasonal else 0.0
                    f = level + trend + s
                    sse += (y[t] - f) ** 2
                    new_level = a * (y[t] - s) + (1 - a) * (level + trend)
                    trend = b * (new_level - level) + (1 - b) * trend
                    if seasonal:
                        season[t % m] = g * (y[t] - new_level) + (1 - g) * s
                    level = new_level
                if best is None or sse < best[0]:
                    best = (sse, level, trend, list(season))
    _, level, trend, season = best
    n = len(y)
    return np.array([level + (k + 1) * trend + (season[(n + k) % m] if seasonal else 0.0) for k in range(h)])


def synthetic(replicates=3):
    """Six kinds of series, each drawn `replicates` times: one held-out tail each says little."""
    out = []
    for r in range(replicates):
        rng = np.random.default_rng(20270104 + r)
        tag = f"#{r + 1}"
        y = [0.0, 0.0]
        for _ in range(300):
            y.append(1.3 * y[-1] - 0.6 * y[-2] + rng.normal())
        out.append(("ar2" + tag, y[2:], 10, 1))
        t = np.arange(240)
        profile = rng.normal(0, 3, 12)
        out.append(("season12+trend" + tag, list(50 + 0.1 * t + profile[t % 12] + rng.normal(0, 1, 240)), 12, 12))
        out.append(("random walk+drift" + tag, list(np.cumsum(0.3 + rng.normal(0, 1, 200))), 10, 1))
        y = [0.0]
        for _ in range(300):
            y.append((0.8 * y[-1] if y[-1] < 1 else -0.5 * y[-1] + 1.5) + rng.normal(0, 0.5))
        out.append(("threshold AR" + tag, y[1:], 10, 1))
        x = [0.3]
        for _ in range(300):
            x.append(min(max(3.8 * x[-1] * (1 - x[-1]) + rng.normal(0, 0.01), 0.001), 0.999))
        out.append(("noisy logistic map" + tag, x[1:], 5, 1))
        t = np.arange(144)
        out.append(("multiplicative season" + tag,
                    list((100 + 2 * t) * (1 + 0.2 * np.sin(2 * np.pi * t / 12)) + rng.normal(0, 5, 144)), 12, 12))
    return out


def real(folder):
    series = []
    path = os.path.join(folder, "nile.csv")
    if os.path.exists(path):
        with open(path) as f:
            series.append(("nile", [float(r["volume"]) for r in csv.DictReader(f)], 10, 1))
    path = os.path.join(folder, "co2-weekly.csv")
    if os.path.exists(path):
        with open(path) as f:
            values = [r["co2"] for r in csv.DictReader(f)]
        # The empty cells filled as bpimport --gaps interpolate fills them, for the baselines too.
        v = np.array([float(x) if x else np.nan for x in values])
        idx = np.arange(len(v))
        ok = ~np.isnan(v)
        v = np.interp(idx, idx[ok], v[ok])
        series.append(("co2 weekly", list(v), 52, 52))
    return series


def main():
    build = os.path.abspath(sys.argv[1])
    # The real series lie beside the checkout, in shared/realdata, unless named.
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "realdata")
    realdata = sys.argv[2] if len(sys.argv) > 2 else os.path.normpath(beside)
    rows = []
    print(f"{'series':24} {'n':>5} {'H':>3} {'bpfit':>9} {'persist':>9} {'snaive':>9} {'AR(AIC)':>9} {'HW':>9} "
          f"{'best':>8} {'ratio':>6} said")
    for name, y, h, m in real(realdata) + synthetic():
        train, test = y[:-h], np.array(y[-h:])
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "train.csv"), "w") as f:
                f.write("t,value\n" + "".join(f"{i + 1},{v:.10g}\n" for i, v in enumerate(train)))
            run = lambda *cmd: subprocess.run(cmd, cwd=d, check=True, capture_output=True, text=True)
            run(f"{build}/bpimport", "-b", "-c", "value", "-o", "s.pat", "train.csv")
            table = run(f"{build}/bpfit", "-b", "-n", str(h), "-o", "s", "s.pat").stdout
            out = run(f"{build}/bpforecast", "-b", "-n", str(h), "--ensemble", "s.run").stdout
            forecast = np.array([float(line.split()[1]) for line in out.splitlines()])
        said = "yes" if "does not beat" in table else "no"
        errors = {}
        for key, method in [("persist", persistence), ("snaive", seasonal_naive), ("AR(AIC)", ar_aic), ("HW", holt_winters)]:
            f = method(train, h, m)
            errors[key] = None if f is None else float(np.mean(np.abs(f - test)))
        mine = float(np.mean(np.abs(forecast - test)))
        best_key = min((k for k in errors if errors[k] is not None), key=lambda k: errors[k])
        ratio = mine / errors[best_key]
        cell = lambda v: f"{v:9.4g}" if v is not None else f"{'-':>9}"
        print(f"{name:24} {len(y):5} {h:3} {mine:9.4g} {cell(errors['persist'])} {cell(errors['snaive'])} "
              f"{cell(errors['AR(AIC)'])} {cell(errors['HW'])} {best_key:>8} {ratio:6.2f} {said}")
        rows.append((ratio, said))
    wins = sum(r < 1 for r, _ in rows)
    unsaid = sum(r > 1.1 and said == "no" for r, said in rows)
    print(f"bpfit beat the best baseline on {wins} of {len(rows)} series; above 1.1x without a word on {unsaid}; "
          f"geometric mean ratio {math.exp(sum(math.log(r) for r, _ in rows) / len(rows)):.3f}")


if __name__ == "__main__":
    main()
