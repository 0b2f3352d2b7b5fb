"""Figures for the Python module, printed side by side with the program's:

  1. the example run (examples/sine.run) trained by bptrain_a and by bptrain.train_run, each
     writing its three files, the best of several tries each;
  2. two 1000-100-100-1 trainings one after the other and in two threads at once: with the GIL
     released the two threads take about half the time.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/train_bench.py build
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import bptrain

SOURCE = Path(__file__).resolve().parents[2]


def best_of(tries, work):
    times = []
    for _ in range(tries):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times), float(np.median(times))


def example(build: Path, tries: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        for name in ("sine.run", "sine.pat", "sine.wts"):
            shutil.copy(SOURCE / "examples" / name, folder)
        env = {**os.environ, "BPTRAIN_SEED": "1"}
        program = lambda: subprocess.run([str(build / "bptrain_a"), "sine.run"], cwd=folder, env=env, check=True,  # noqa: E731
                                         stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        module = lambda: bptrain.train_run(Path(folder) / "sine.run", seed=1).save(folder)  # noqa: E731
        p_best, p_median = best_of(tries, program)
        m_best, m_median = best_of(tries, module)
    print(f"example sine.run (31 patterns, 8-4-1, 10000 epochs), best / median of {tries}:")
    print(f"  bptrain_a (process start included) {p_best * 1e3:8.1f} ms / {p_median * 1e3:8.1f} ms")
    print(f"  bptrain.train_run + save          {m_best * 1e3:8.1f} ms / {m_median * 1e3:8.1f} ms"
          f"   module / program: {m_best / p_best:.3f} (best), {m_median / p_median:.3f} (median)")


def threads(epochs: int) -> None:
    t = np.arange(1000)
    targets = (0.4 * np.sin(t / 7) + 0.3).astype(np.float32)
    targets[0] = 1
    weights = bptrain.weightgen(100, 100, 1, seed=4, range=0.05)
    one = lambda: bptrain.train(targets, weights, epochs=epochs, seed=1, threads=1)  # noqa: E731
    start = time.perf_counter()
    one()
    one()
    serial = time.perf_counter() - start
    workers = [threading.Thread(target=one) for _ in range(2)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    parallel = time.perf_counter() - start
    print(f"two 1000-100-100-1 trainings of {epochs} epochs (one engine thread each):")
    print(f"  one after the other {serial:6.2f} s, in two threads {parallel:6.2f} s: ratio {parallel / serial:.3f}")


if __name__ == "__main__":
    build = Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
    example(build, int(os.environ.get("BP_BENCH_TRIES", "15")))
    threads(int(os.environ.get("BP_BENCH_EPOCHS", "1000")))
