"""Training with the trainers' own run control, from arrays or from a run file's record."""

from __future__ import annotations

import os
import warnings
from typing import Callable, Literal, Optional, Tuple, Union

import numpy as np

from . import _bptrain
from ._files import PathLike, Patterns, RunFile, RunRecord, Weights, _float32, read_run

Activation = Literal["offset", "symmetric"]
Engine = Literal["reference", "vector"]
# Called on every report epoch and once at the end: (epoch, epochs, error). Returning False
# stops the training, as Esc does at a trainer's console.
ProgressCallback = Callable[[int, int, float], Optional[bool]]


def weightgen(inputs: int, hidden: int, outputs: int = 1, seed: Optional[int] = None, range: float = 0.5) -> Weights:
    """Initial weights as ``weightgen inputs hidden outputs -s seed -r range`` writes them:
    every weight uniform in [-range, range], drawn by weightgen's own generator, so that a
    seed gives the same weights here, in weightgen and on every machine. They are the values
    of weightgen's file (six significant digits) as a trainer reads them back, so training on
    them is training on that file.

    ``seed`` is an integer from 0 to 2**64 - 1; None draws one from the clock (it is kept in
    the result's ``seed``).
    """
    if seed is None:
        seed = int.from_bytes(os.urandom(8), "little")
    if not 0 <= int(seed) < 2**64:
        raise ValueError(f"seed must be an integer from 0 to 18446744073709551615, not {seed}")
    W1, W2 = _bptrain.weightgen(int(inputs), int(hidden), int(outputs), int(seed), float(range))
    return Weights(W1, W2, int(seed))


class TrainedRun:
    """One run's outcome: what the trainer writes, in arrays, and ``save`` to write the files.

    Attributes:
        weights: the learnt weights.
        outputs: the network's outputs in the last epoch, one row per pattern from 1 on, as
            the results file lists them (shape ``(patterns - 1, outputs)``).
        epochs, errors: the error log's lines, report lines then the final line: each one's
            epoch and error measure.
        final_epoch, final_error: the final line's.
        log_text: the error log's text, byte for byte what the trainer writes.
        seed: the window's seed (the trainers' BPTRAIN_SEED), so that a run can be repeated.
        stopped: whether the progress callback stopped the training.
    """

    def __init__(self, native: "_bptrain.TrainedRun") -> None:
        self._native = native
        self.weights = Weights(native.W1, native.W2)
        self.outputs: np.ndarray = native.outputs
        self.epochs: np.ndarray = native.log_epochs
        self.errors: np.ndarray = native.log_errors
        self.log_text: str = native.log_text
        self.seed: int = native.seed
        self.stopped: bool = native.stopped
        self.activation: Activation = native.activation
        self.record = RunRecord._of(native.record)

    @property
    def final_epoch(self) -> int:
        return int(self.epochs[-1])

    @property
    def final_error(self) -> float:
        return float(self.errors[-1])

    @property
    def patterns(self) -> Patterns:
        """The targets and identifiers the run trained on."""
        return Patterns(self._native.targets, self._native.ids)

    def save(self, folder: PathLike = ".", *, results: Optional[str] = None, error_log: Optional[str] = None,
             weights: Optional[str] = None) -> None:
        """Write the files the trainer writes after this run, byte for byte: the learnt
        weights, the results and the error log, each with the trainer's writer and each whole
        or not at all. Their names default to the record's (``run.out``, ``run.res`` and
        ``run.err`` for a run from arrays), taken within ``folder``.

        Raises OSError, with the trainer's message, when a file cannot be written.
        """
        self._native.save(os.fspath(folder), results, error_log, weights)

    def forecast(self, steps: int) -> np.ndarray:
        """The trained network run freely past the end of its data for ``steps`` steps, as
        bpforecast continues the saved run (with the weights as the weights file holds them):
        each step's outputs (shape ``(steps, outputs)``), in pattern units.
        """
        return self._native.continue_(int(steps))

    def __repr__(self) -> str:
        w = self.weights
        return (f"<TrainedRun {self.activation} {w.inputs}-{w.hidden}-{w.outputs}, epoch {self.final_epoch}, "
                f"error {self.final_error:.8f}>")


def _progress_bar(epochs: int) -> Tuple[Optional[ProgressCallback], Callable[[], None]]:
    try:
        from tqdm.auto import tqdm
    except ImportError:
        warnings.warn("progress=True shows a bar only where tqdm is installed", stacklevel=3)
        return None, lambda: None
    bar = tqdm(total=max(int(epochs), 0), unit="epoch")

    def update(epoch: int, total: int, error: float) -> None:
        bar.n = min(epoch, bar.total)
        bar.set_postfix(error=f"{error:.6f}", refresh=False)
        bar.refresh()

    return update, bar.close


def _options(threshold, report_every, seed, engine, threads, progress) -> "_bptrain.TrainOptions":
    options = _bptrain.TrainOptions()
    options.threshold = None if threshold is None else float(threshold)
    options.report_every = int(report_every)
    options.seed = None if seed is None else int(seed)
    options.engine = engine
    options.threads = None if threads is None else int(threads)
    options.progress = progress
    return options


def _trained(epochs: int, progress, call) -> TrainedRun:
    close = lambda: None  # noqa: E731
    if progress is True:
        progress, close = _progress_bar(epochs)
    elif progress is False:
        progress = None
    elif progress is not None and not callable(progress):
        raise ValueError("progress must be None, True (a tqdm bar) or a callable (epoch, epochs, error)")
    try:
        return TrainedRun(call(progress))
    finally:
        close()


def train(targets: Union[np.ndarray, Patterns], weights: Union[Weights, Tuple[np.ndarray, np.ndarray], None] = None, *,
          epochs: int, eta: float = 0.15, alpha: float = 0.075, activation: Activation = "offset",
          ids: Optional[np.ndarray] = None, threshold: Optional[float] = None, report_every: int = 100,
          seed: Optional[int] = None, inputs: Optional[int] = None, hidden: Optional[int] = None,
          weight_seed: Optional[int] = None, weight_range: float = 0.5, engine: Optional[Engine] = None,
          threads: Optional[int] = None, progress: Union[None, bool, ProgressCallback] = None) -> TrainedRun:
    """Train one run, as ``bptrain_a`` (activation="offset") or ``bptrain_b``
    ("symmetric") would on the same inputs: the numbers are the program's, bit for bit.

    Args:
        targets: per pattern its targets, shape ``(patterns,)`` for one output or
            ``(patterns, outputs)``; or a Patterns. Pattern 0 supplies only the amplitude A,
            ``targets[0, 0]``, which must not be 0. Values are taken as float32.
        weights: the initial weights (a Weights, or the pair W1, W2); None draws weightgen's
            for ``inputs`` and ``hidden`` with ``weight_seed`` and ``weight_range``.
        epochs: nIterations, at most 32767.
        eta, alpha: the learning rate and the momentum.
        ids: the patterns' identifiers (default: those of a Patterns, else 0, 1, 2, ...).
        threshold: stop once the error measure falls below it; None or 0 never stops.
        report_every: the report period (the trainers' -e): a log line every that many epochs.
        seed: the window's seed, 0 to 65535 (the trainers' BPTRAIN_SEED); None takes
            BPTRAIN_SEED when set, else the clock, as the trainers do. It is kept in the result.
        engine, threads: as BPTRAIN_ENGINE and BPTRAIN_THREADS (which apply when None).
        progress: a callable (epoch, epochs, error) called on every report epoch and at the
            end (returning False stops the training early), or True for a tqdm bar.

    The GIL is released while the network trains, so other threads run meanwhile, and Ctrl-C
    stops it with KeyboardInterrupt. No file is written; ``save`` writes them.

    Raises ValueError (with the trainer's message where it has one) for values it refuses,
    and MemoryError when the network's arrays cannot be had.
    """
    if isinstance(targets, Patterns):
        ids = targets.ids if ids is None else ids
        targets = targets.targets
    targets = np.asarray(targets)
    if targets.ndim == 1:
        targets = targets.reshape(-1, 1)
    targets = _float32(targets, "targets", 2)
    ids = np.arange(len(targets)) if ids is None else ids
    ids = _float32(ids, "ids", 1)
    if weights is None:
        if inputs is None or hidden is None:
            raise ValueError("give the initial weights, or inputs and hidden for weightgen's")
        weights = weightgen(inputs, hidden, targets.shape[1], weight_seed, weight_range)
    elif not isinstance(weights, Weights):
        weights = Weights(*weights)
    if inputs is not None and inputs != weights.inputs or hidden is not None and hidden != weights.hidden:
        raise ValueError(f"the weights are for {weights.inputs} inputs and {weights.hidden} hidden units")
    if weights.outputs != targets.shape[1]:
        raise ValueError(f"the weights are for {weights.outputs} outputs, the targets have {targets.shape[1]}")
    return _trained(epochs, progress, lambda bar: _bptrain.train_arrays(
        activation, targets, ids, weights.W1, weights.W2, int(epochs), float(eta), float(alpha),
        _options(threshold, report_every, seed, engine, threads, bar)))


class _RunFilesThreshold:
    """The default of train_run's threshold: the run file's own."""

    def __repr__(self) -> str:
        return "<the run file's>"


_KEEP = _RunFilesThreshold()


def train_run(run: Union[PathLike, RunFile, RunRecord], index: int = 0, *, activation: Activation = "offset",
              threshold: Union[None, float, _RunFilesThreshold] = _KEEP, report_every: int = 100, seed: Optional[int] = None,
              folder: Optional[PathLike] = None, engine: Optional[Engine] = None, threads: Optional[int] = None,
              progress: Union[None, bool, ProgressCallback] = None) -> TrainedRun:
    """Train run ``index`` of a run file (a path or a RunFile) or one RunRecord, as the
    trainer does: its initial weights and patterns are read with the trainer's readers from
    ``folder`` (default: the run file's folder, else the working folder), and its threshold is
    the run file's unless one is given. Nothing is written until ``save``, whose names default
    to the record's.

    See ``train`` for the other arguments.
    """
    if isinstance(run, (str, os.PathLike)):
        run = read_run(run, _programe="bptrain_b" if activation == "symmetric" else "bptrain_a")
    if isinstance(run, RunFile):
        if not run.runs:
            raise ValueError("the run file holds no run")
        folder = run.folder if folder is None else folder
        threshold = run.threshold if threshold is _KEEP else threshold
        record = run.runs[index]
    else:
        record = run
        threshold = None if threshold is _KEEP else threshold
    native = record._native()
    if folder:
        for name in ("patterns", "weights"):
            setattr(native, name, os.path.join(os.fspath(folder), getattr(native, name)))
    return _trained(record.epochs, progress, lambda bar: _bptrain.train_record(
        activation, native, _options(threshold, report_every, seed, engine, threads, bar)))
