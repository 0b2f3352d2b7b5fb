"""Fit the yearly flow of the Nile at Aswan (1871-1970, nile.csv) and forecast ten years with an
80% band; the plot is drawn where matplotlib is installed.

    /usr/bin/python3 examples/forecast_nile.py [picture.png]
"""

import sys
from pathlib import Path

import numpy as np

import bptrain

here = Path(__file__).resolve().parent
years, flow = np.loadtxt(here / "nile.csv", delimiter=",", skiprows=1, unpack=True)
model = bptrain.fit(flow, horizon=10, seed=1)
band = model.forecast(10, interval=0.8)
ahead = years[-1] + np.arange(1, 11)

print(model)
for name, parameter, error in model.baselines:
    print(f"baseline {name} ({parameter}): validation error {error:.1f}")
print("year  forecast  80% band")
for year, value, low, high in zip(ahead, band.forecast, band.low, band.high):
    print(f"{year:.0f}  {value:8.1f}  {low:7.1f} to {high:7.1f}")

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("matplotlib is not installed: no plot (Debian: apt-get install python3-matplotlib)")
    sys.exit(0)

figure, axes = plt.subplots(figsize=(9, 4))
axes.plot(years, flow, color="black", label="flow (10^8 m^3)")
axes.fill_between(ahead, band.low, band.high, alpha=0.3, label="80% band")
axes.plot(ahead, band.forecast, label="forecast")
axes.set_xlabel("year")
axes.legend()
picture = sys.argv[1] if len(sys.argv) > 1 else "nile-forecast.png"
figure.savefig(picture, dpi=100, bbox_inches="tight")
print(f"plot written to {picture}")
