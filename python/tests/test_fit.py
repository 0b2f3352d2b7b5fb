"""fit() and forecast(): the fitting tool's search and ensemble on a synthetic series."""

import os
import signal
import threading

import numpy as np
import pytest

import bptrain
from conftest import run_program

pytestmark = pytest.mark.skipif(not bptrain._bptrain.has_fit, reason="built without the fitting library (Eigen)")

SMALL = dict(restarts=1, origins=3, hidden=[1, 2], decays=[0.03], members=3)


def seasonal(n=120, noise=0.05, seed=0):
    t = np.arange(n)
    return 10 + 3 * np.sin(2 * np.pi * t / 12) + 0.05 * t + np.random.default_rng(seed).normal(0, noise, n)


def test_a_seasonal_series_is_fitted_and_continued():
    y = seasonal()
    model = bptrain.fit(y, 12, **SMALL)
    assert model.period == 12 and model.horizon == 12 and len(model.members) == 3
    assert {b.name for b in model.baselines} >= {"persistence", "seasonal naive"}
    forecast = model.forecast()
    assert isinstance(forecast, np.ndarray) and forecast.shape == (12,)
    t = np.arange(120, 132)
    truth = 10 + 3 * np.sin(2 * np.pi * t / 12) + 0.05 * t
    assert np.abs(forecast - truth).mean() < 0.3
    median, low, high = model.forecast(24, interval=0.8)
    np.testing.assert_array_equal(median[:12], forecast)
    assert np.all(low <= median) and np.all(median <= high) and np.any(low < high)
    np.testing.assert_array_equal(model.forecast(24, interval=80)[1], low)
    # The same seed, the same fit.
    np.testing.assert_array_equal(bptrain.fit(y, 12, **SMALL).forecast(), forecast)


def test_a_pandas_series_gives_a_forecast_indexed_by_the_next_dates():
    pd = pytest.importorskip("pandas")
    y = pd.Series(seasonal(), index=pd.date_range("2010-01-01", periods=120, freq="MS"), name="level")
    model = bptrain.fit(y, 12, **SMALL)
    forecast = model.forecast(3)
    assert isinstance(forecast, pd.Series) and forecast.name == "level"
    assert list(forecast.index) == list(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01"]))
    bands = model.forecast(3, interval=0.9)
    assert list(bands.columns) == ["forecast", "low", "high"] and bands.index.equals(forecast.index)
    np.testing.assert_array_equal(bands["forecast"].to_numpy(), forecast.to_numpy())


def test_the_fits_files_give_bpforecast_the_same_forecast(tmp_path):
    model = bptrain.fit(seasonal(), 12, **SMALL)
    model.save(tmp_path / "sea")
    runs = bptrain.read_run(tmp_path / "sea.run")
    assert len(runs.runs) == 3
    first = runs.runs[0]
    assert (first.inputs, first.hidden) == (model.members[0].window, model.members[0].hidden)
    assert bptrain.read_map(tmp_path / first.patterns).transform == model.members[0].transform
    ran = run_program("bpforecast", "--ensemble", "sea.run", "--interval", "80", "-n", "12", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    printed = np.array([line.split() for line in ran.stdout.decode().splitlines()], dtype=np.float64)
    np.testing.assert_array_equal(printed[:, 0], np.arange(121, 133))
    np.testing.assert_allclose(printed[:, 1:].T, model.forecast(12, interval=0.8), rtol=1e-8)


@pytest.mark.parametrize("series, options, text", [
    (seasonal(30), {}, "bpfit: the series holds 30 values"),
    (np.r_[seasonal(), np.nan], {}, "bpfit: the series holds a value that is not finite"),
    (seasonal(), {"activation": "tanh"}, 'activation must be "offset"'),
    (seasonal(), {"members": 0}, "bpfit: members and restarts are at least 1"),
    (seasonal(), {"transforms": ["log"]}, "transform must be none, difference"),
    ([["a"]], {}, "the series must be numbers"),
])
def test_series_and_options_it_refuses(series, options, text):
    with pytest.raises(ValueError) as raised:
        bptrain.fit(series, 12, **{**SMALL, **options})
    assert str(raised.value).startswith(text)


def test_progress_reports_and_can_stop_the_search():
    calls = []
    bptrain.fit(seasonal(), 12, progress=lambda *args: calls.append(args), **SMALL)
    assert calls and calls[-1][0] == calls[-1][1]
    # On one thread the search reports after every fit, so the first report comes mid-way.
    with pytest.raises(ValueError, match="stopped by the progress callback"):
        bptrain.fit(seasonal(), 12, progress=lambda done, total, best: False, jobs=1, **SMALL)

    def fails(done, total, best):
        raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        bptrain.fit(seasonal(), 12, progress=fails, jobs=1, **SMALL)


def test_ctrl_c_stops_the_search_with_keyboard_interrupt():
    calls = []

    def progress(done, total, best):
        calls.append((done, total))
        if len(calls) == 1:  # the search is under way: Ctrl-C from another thread
            threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()

    with pytest.raises(KeyboardInterrupt):
        bptrain.fit(seasonal(), 12, progress=progress, jobs=1, **SMALL)
    assert calls[-1][0] < calls[-1][1]
