"""bptrain: the trainers, their files and the forecast, from Python.

Everything here runs the programs' own code: ``train`` makes the same run as ``bptrain_a`` or
``bptrain_b``, bit for bit, and ``TrainedRun.save`` writes the very files they write; the
``read_*`` and ``write_*`` functions are the programs' readers and writers.

    >>> import bptrain
    >>> run = bptrain.train([1.0, 0.5, -0.25], bptrain.weightgen(1, 2, seed=7), epochs=100)
    >>> run.save("out")          # out/run.err, out/run.out, out/run.res
    >>> model = bptrain.fit(series, horizon=12)
    >>> model.forecast(12, interval=0.8)
"""

from ._files import (PatternMap, Patterns, RunFile, RunRecord, Weights, read_log, read_map, read_patterns,
                     read_results, read_run, read_weights, write_map, write_patterns, write_run, write_weights)
from ._train import TrainedRun, train, train_run, weightgen
from ._fit import Band, Baseline, Candidate, FittedModel, Settings, fit

__all__ = [
    "Band", "Baseline", "Candidate", "FittedModel", "Settings", "fit",
    "PatternMap", "Patterns", "RunFile", "RunRecord", "TrainedRun", "Weights",
    "read_log", "read_map", "read_patterns", "read_results", "read_run", "read_weights",
    "train", "train_run", "weightgen",
    "write_map", "write_patterns", "write_run", "write_weights",
]
