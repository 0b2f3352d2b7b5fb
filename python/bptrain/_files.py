"""The programs' files read and written by their own readers and writers."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Optional, Sequence, Tuple, Union

import numpy as np

from . import _bptrain

PathLike = Union[str, "os.PathLike[str]"]


def _float32(values, name: str, ndim: int) -> np.ndarray:
    try:
        array = np.ascontiguousarray(values, dtype=np.float32)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be an array of numbers: {error}") from None
    if array.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimension{'s' if ndim > 1 else ''}, not {array.ndim}")
    return array


@dataclass(frozen=True)
class Weights:
    """A network's weights, as a weights file holds them.

    ``W1`` has one row per hidden unit: the weights from the inputs, then the bias
    (shape ``(hidden, inputs + 1)``); ``W2`` one row per output unit: the weights from the
    hidden units, then the bias (shape ``(outputs, hidden + 1)``). Both float32.
    """

    W1: np.ndarray
    W2: np.ndarray
    seed: Optional[int] = None  # weightgen's seed, when they were drawn

    def __post_init__(self) -> None:
        object.__setattr__(self, "W1", _float32(self.W1, "W1", 2))
        object.__setattr__(self, "W2", _float32(self.W2, "W2", 2))
        if self.W1.shape[1] < 2 or self.W1.shape[0] < 1:
            raise ValueError("W1 must have the shape (hidden, inputs + 1), with at least one of each")
        if self.W2.shape[0] < 1 or self.W2.shape[1] != self.W1.shape[0] + 1:
            raise ValueError(f"W2 must have the shape (outputs, {self.W1.shape[0] + 1}) for W1's {self.W1.shape[0]} hidden units")

    @property
    def inputs(self) -> int:
        """nInputNodes: the input units, the length of the window."""
        return int(self.W1.shape[1] - 1)

    @property
    def hidden(self) -> int:
        """nHiddenNodes."""
        return int(self.W1.shape[0])

    @property
    def outputs(self) -> int:
        """nOutputNodes."""
        return int(self.W2.shape[0])


@dataclass(frozen=True)
class Patterns:
    """A pattern file's contents: per pattern its targets, then its identifier.

    ``targets`` has the shape ``(patterns, outputs)``, ``ids`` one value per pattern, both
    float32. Pattern 0 supplies only the amplitude, ``targets[0, 0]``; training uses
    patterns 1 onward.
    """

    targets: np.ndarray
    ids: np.ndarray

    def __post_init__(self) -> None:
        targets = np.asarray(self.targets)
        if targets.ndim == 1:
            targets = targets.reshape(-1, 1)
        object.__setattr__(self, "targets", _float32(targets, "targets", 2))
        object.__setattr__(self, "ids", _float32(self.ids, "ids", 1))
        if self.ids.shape[0] != self.targets.shape[0]:
            raise ValueError(f"ids must hold one identifier per pattern ({self.targets.shape[0]}), not {self.ids.shape[0]}")

    @property
    def amplitude(self) -> float:
        """A, the first target of pattern 0, which scales the activation."""
        return float(self.targets[0, 0])


@dataclass
class RunRecord:
    """One run of a run file: its five file names, five counts, Eta and Alpha.

    The names are as the run file holds them; the trainers open them from their working
    folder.
    """

    results: str
    error_log: str
    patterns: str
    weights: str
    weights_out: str
    n_patterns: int
    epochs: int
    inputs: int
    hidden: int
    outputs: int
    eta: float = 0.15
    alpha: float = 0.075

    _FIELDS = ("results", "error_log", "patterns", "weights", "weights_out", "n_patterns", "epochs", "inputs",
               "hidden", "outputs", "eta", "alpha")

    def _native(self) -> "_bptrain.RunRecord":
        native = _bptrain.RunRecord()
        for name in self._FIELDS:
            value = getattr(self, name)
            if name in ("eta", "alpha"):
                value = float(value)
            elif name not in ("results", "error_log", "patterns", "weights", "weights_out"):
                value = int(value)
                if not -32768 <= value <= 32767:
                    raise ValueError(f"bptrain: Number out of range: {value}")
            else:
                value = os.fspath(value)
            setattr(native, name, value)
        return native

    @classmethod
    def _of(cls, native: "_bptrain.RunRecord") -> "RunRecord":
        return cls(**{name: getattr(native, name) for name in cls._FIELDS})


@dataclass
class RunFile:
    """A run file read as the trainers read it.

    ``runs`` holds every run the trainers would carry out, in order (a file with fewer
    records than its run count repeats its last record, and a record that ends early keeps
    the values of the one before). ``threshold`` is the header's error threshold, or None
    when the header holds the run count alone.
    """

    runs: list = field(default_factory=list)
    threshold: Optional[float] = None
    folder: str = ""  # where the run file stands ("": the working folder); its runs' names are taken from there


def read_run(path: PathLike, *, _programe: str = "bptrain") -> RunFile:
    """Read a run file with the trainers' reader.

    Raises FileNotFoundError/OSError when it cannot be opened and ValueError where the
    trainers would stop (no run count, a count out of range, a first record that ends before
    its counts), with the trainers' message.
    """
    path = os.fspath(path)
    threshold, runs = _bptrain.read_run(path, _programe)
    return RunFile([RunRecord._of(r) for r in runs], threshold, os.path.dirname(path))


def write_run(path: PathLike, runs: Union[RunFile, Sequence[RunRecord]], threshold: Optional[float] = None) -> None:
    """Write a run file the trainers read back as these runs: the run count, the threshold
    (when not None), then one record per run. Replaced whole or not at all.

    Raises ValueError for a file name that is empty or holds a blank, and OSError when the
    file cannot be written.
    """
    if isinstance(runs, RunFile):
        threshold = runs.threshold if threshold is None else threshold
        runs = runs.runs
    _bptrain.write_run(os.fspath(path), None if threshold is None else float(threshold), [r._native() for r in runs])


def read_weights(path: PathLike, inputs: int, hidden: int, outputs: int = 1) -> Weights:
    """Read a weights file for these sizes, as the trainers do: values the file lacks are 0,
    values beyond the sizes are ignored.
    """
    W1, W2 = _bptrain.read_weights(os.fspath(path), int(inputs), int(hidden), int(outputs))
    return Weights(W1, W2)


def write_weights(path: PathLike, weights: Union[Weights, Tuple[np.ndarray, np.ndarray]]) -> None:
    """Write a weights file in the trainers' layout ("%g", their line breaks). Replaced
    whole or not at all; OSError when it cannot be written.
    """
    if not isinstance(weights, Weights):
        weights = Weights(*weights)
    _bptrain.write_weights(os.fspath(path), weights.W1, weights.W2)


def read_patterns(path: PathLike, outputs: int = 1, patterns: Optional[int] = None) -> Patterns:
    """Read a pattern file of ``outputs`` targets per pattern, as the trainers do.

    ``patterns`` is nPatterns, how many the trainers read (values the file lacks are 0);
    None reads every whole pattern the file holds.
    """
    path = os.fspath(path)
    if patterns is None:
        patterns = max(_bptrain.count_patterns(path, int(outputs)), 1)
    targets, ids = _bptrain.read_patterns(path, int(patterns), int(outputs))
    return Patterns(targets, ids)


def write_patterns(path: PathLike, patterns: Union[Patterns, np.ndarray], ids: Optional[np.ndarray] = None) -> None:
    """Write a pattern file: per pattern its targets, then its identifier, each ``%.9g``
    (which reads back as the same float). ``patterns`` is a Patterns, or the targets (one
    value per pattern, or a row of outputs each) with ``ids`` (default 0, 1, 2, ...).
    """
    if not isinstance(patterns, Patterns):
        targets = np.asarray(patterns)
        patterns = Patterns(targets, np.arange(len(targets)) if ids is None else ids)
    _bptrain.write_patterns(os.fspath(path), patterns.targets, patterns.ids)


PatternMap = _bptrain.PatternMap


def read_map(pattern_path: PathLike) -> Optional[PatternMap]:
    """The map beside a pattern file (NAME.map, as bpimport writes it), or None when there
    is none. ValueError when it is not a map.
    """
    return _bptrain.read_map(os.fspath(pattern_path))


def write_map(pattern_path: PathLike, pattern_map: PatternMap) -> None:
    """Write the map beside a pattern file, in bpimport's format, whole or not at all."""
    _bptrain.write_map(os.fspath(pattern_path), pattern_map)


def read_log(path: PathLike) -> Tuple[np.ndarray, np.ndarray]:
    """An error log's lines: the epochs and the error measure of each (report lines, then
    the final line). ValueError when the file is not an error log.
    """
    return _bptrain.read_log(os.fspath(path))


def read_results(path: PathLike) -> Tuple[np.ndarray, np.ndarray]:
    """A results file: the outputs of patterns 1 onward (shape ``(patterns - 1, outputs)``)
    and their identifiers. ValueError when the file is not one.
    """
    return _bptrain.read_results(os.fspath(path))
