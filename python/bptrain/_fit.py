"""The fitting tool's search, ensemble and forecast, as bpfit and bpforecast make them."""

from __future__ import annotations

import os
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _bptrain
from ._files import PathLike
from ._train import Activation

# Called while the search runs (about every 50 ms and at its end): (fits done, fits in all,
# the best validation error so far, inf before the first). Returning False stops the search.
FitProgress = Callable[[int, int, float], Optional[bool]]


class Settings(NamedTuple):
    """One configuration of the search."""

    window: int      # nInputNodes: the values the network sees, newest first
    hidden: int      # nHiddenNodes
    decay: float     # the weight decay of the fit
    transform: str   # "none", "difference", "seasonal-difference" or "ar-residual"


class Candidate(NamedTuple):
    settings: Settings
    error: float     # mean absolute error over the horizon, over restarts and origins


class Band(NamedTuple):
    """A forecast with its bounds, one value per step each."""

    forecast: np.ndarray
    low: np.ndarray
    high: np.ndarray


class Baseline(NamedTuple):
    name: str        # "persistence", "seasonal naive", "AR(AIC)"
    parameter: int   # the seasonal naive's period, the AR's order
    error: float     # as Candidate.error, on the same origins


def _is_pandas(series) -> bool:
    return type(series).__module__.startswith("pandas") and hasattr(series, "index")


class FittedModel:
    """An ensemble of the trainers' networks fitted to a series, chosen on held-out data.

    Attributes:
        activation: the trainers' activation of every member.
        horizon: the steps each validation origin was scored over.
        period: the season in steps, as given or detected (1: none).
        members: each member's Settings, best first.
        candidates: every configuration searched with its validation error.
        baselines: the simple forecasters' errors on the same origins.
        ensemble_error: the members' median on the origins, as a Candidate's error.
        beaten_by: the best baseline's name when no member beats it on validation, else "".
    """

    def __init__(self, native: "_bptrain.FitResult", series) -> None:
        self._native = native
        self._index = series.index if _is_pandas(series) else None
        self._name = getattr(series, "name", None)
        self.activation: Activation = native.activation
        self.horizon: int = native.horizon
        self.period: int = native.period
        self.members: List[Settings] = [Settings(*m) for m in native.members]
        self.candidates: List[Candidate] = [Candidate(Settings(*s), e) for s, e in native.candidates]
        self.baselines: List[Baseline] = [Baseline(*b) for b in native.baselines]
        self.ensemble_error: float = native.ensemble_error
        self.beaten_by: str = native.beaten_by

    def forecast(self, steps: Optional[int] = None, interval: Optional[float] = None):
        """The ensemble's forecast past the end of the series: each member continued with the
        trainers' forward pass, as bpforecast does, and their median.

        Args:
            steps: how many steps (default: the horizon).
            interval: the level of the bounds, as a fraction (0.8) or in percent (80); None
                for none. The bounds come from the ensemble's validation errors at each
                horizon, widened by the members' spread.

        Returns:
            For a numpy series: the forecast as an array, or with an interval a Band of three
            arrays (forecast, low, high). For a pandas series: a Series indexed by the dates (or
            numbers) that follow the series' own, or with an interval a DataFrame with the
            columns forecast, low and high.
        """
        steps = self.horizon if steps is None else int(steps)
        level = None
        if interval is not None:
            level = float(interval) * 100 if 0 < float(interval) < 1 else float(interval)
        median, low, high = self._native.forecast(steps, level)
        if self._index is None:
            return median if level is None else Band(median, low, high)
        import pandas as pd

        index = _next_index(self._index, steps)
        if level is None:
            return pd.Series(median, index=index, name=self._name)
        return pd.DataFrame({"forecast": median, "low": low, "high": high}, index=index)

    def save(self, name: PathLike) -> None:
        """Write bpfit's files: NAME.run with a record per member, each member's pattern file,
        map and weights (NAME.K.pat, NAME.K.pat.map, NAME.K.wts), NAME.fit.csv and NAME.run.val,
        so that the trainers, bpforecast and bpplot take the fit from there. A date index is
        recorded in the maps' time axis. OSError when a file cannot be written.
        """
        labels: List[str] = []
        if self._index is not None and hasattr(self._index, "strftime"):
            labels = list(self._index.strftime("%Y-%m-%d"))
        self._native.save(os.fspath(name), labels)

    def __repr__(self) -> str:
        best = self.members[0] if self.members else None
        return (f"<FittedModel {self.activation}, {len(self.members)} members, best {best}, "
                f"validation error {self.ensemble_error:.6g}>")


def _next_index(index, steps: int):
    """The labels of the steps after an index's last: dates by its frequency, numbers by its step."""
    import pandas as pd

    if isinstance(index, pd.DatetimeIndex):
        freq = index.freq or (pd.infer_freq(index) if len(index) >= 3 else None)
        if freq is not None:
            return pd.date_range(index[-1], periods=steps + 1, freq=freq)[1:]
        step = (index[-1] - index[0]) / max(len(index) - 1, 1)
        return pd.DatetimeIndex([index[-1] + step * k for k in range(1, steps + 1)])
    if isinstance(index, pd.PeriodIndex):
        return pd.period_range(index[-1] + 1, periods=steps, freq=index.freq)
    if len(index) >= 2 and np.issubdtype(np.asarray(index).dtype, np.number):
        step = index[-1] - index[-2]
        return pd.Index([index[-1] + step * k for k in range(1, steps + 1)])
    return pd.RangeIndex(len(index), len(index) + steps)


def fit(series: Union[np.ndarray, Sequence[float], "pandas.Series"], horizon: Optional[int] = None, *, activation: Activation = "symmetric", members: int = 5,
        period: Optional[int] = None, restarts: int = 3, origins: int = 5, windows: Optional[Sequence[int]] = None,
        hidden: Optional[Sequence[int]] = None, decays: Optional[Sequence[float]] = None,
        transforms: Optional[Sequence[str]] = None, max_iterations: int = 200, seed: int = 1,
        jobs: Optional[int] = None, progress: Optional[FitProgress] = None) -> FittedModel:
    """Fit the trainers' network to a series, as bpfit does: every configuration of the search
    fitted to one-step targets from several random starts, each scored by forecasts from
    several origins in the held-out tail, and the best refitted on all the data as an ensemble.

    Args:
        series: the values in their own units, oldest first: a numpy array or list, or a
            pandas Series (its index, dates or numbers, labels the forecast). At least
            3 * horizon + 20 values, all finite.
        horizon: the steps each origin is scored over; None: the period, else 10.
        activation: the members' trainer, "symmetric" (bptrain_b) or "offset" (bptrain_a).
        members: how many of the best configurations make the ensemble.
        period: the season in steps; None detects it (1: none).
        restarts, origins: random starts of every configuration; forecast origins.
        windows, hidden, decays, transforms: the search's values (None: bpfit's defaults).
        max_iterations: Levenberg-Marquardt steps of one fit.
        seed: the random starts' seed; the same seed gives the same fit.
        jobs: fits at a time; None: the CPUs this process may use.
        progress: a callable (done, total, best error) called as the search goes; returning
            False stops it (ValueError then).

    The GIL is released while the search runs, and Ctrl-C stops it with KeyboardInterrupt.
    Raises ValueError with bpfit's message for a series or options it refuses.
    """
    if not _bptrain.has_fit:
        raise ImportError("bptrain was built without the fitting library: it needs Eigen (Debian: libeigen3-dev)")
    values = series.to_numpy(dtype=np.float64) if _is_pandas(series) else series
    try:
        values = np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"the series must be numbers: {error}") from None
    if progress is not None and not callable(progress):
        raise ValueError("progress must be None or a callable (done, total, best error)")
    native = _bptrain.fit(values, activation, int(horizon or 0), int(members), int(period or 0), int(restarts),
                          int(origins), list(windows or []), list(hidden or []), [float(d) for d in decays or []],
                          list(transforms or []), int(max_iterations), int(seed), int(jobs or 0), progress)
    return FittedModel(native, series)
