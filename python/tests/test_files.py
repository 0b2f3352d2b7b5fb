"""The read_* and write_* functions: the programs' files read as the programs read them, and
written as they write them."""

import numpy as np
import pytest

import bptrain
from conftest import GOLDEN, run_program


def test_a_run_file_reads_as_the_trainers_read_it(tmp_path):
    # Three runs, two records, the second ending after its counts: it keeps Eta and Alpha of the
    # first, and the third run repeats it.
    (tmp_path / "r.run").write_text("3 0.25\na.res a.err p.pat w.wts a.out 3 5 1 1 1 0.5 0.125\n"
                                    "b.res b.err p.pat w.wts b.out 4 6 2 3 1\n")
    runs = bptrain.read_run(tmp_path / "r.run")
    assert runs.threshold == 0.25
    assert [r.results for r in runs.runs] == ["a.res", "b.res", "b.res"]
    second = runs.runs[1]
    assert (second.n_patterns, second.epochs, second.inputs, second.hidden, second.outputs) == (4, 6, 2, 3, 1)
    assert (second.eta, second.alpha) == (0.5, 0.125)


@pytest.mark.parametrize("threshold", [None, 0.001, 0.0])
def test_a_written_run_file_reads_back_the_same(tmp_path, threshold):
    records = [bptrain.RunRecord("x.res", "x.err", "p.pat", "w.wts", "x.out", 31, 10000, 8, 4, 1, 0.03, 0.9),
               bptrain.RunRecord("y.res", "y.err", "q.pat", "v.wts", "y.out", -3, 0, 1, 2, 3, 0.1, 1e-7)]
    bptrain.write_run(tmp_path / "r.run", records, threshold)
    back = bptrain.read_run(tmp_path / "r.run")
    assert back.threshold == (None if threshold is None else np.float32(threshold))
    for got, want in zip(back.runs, records, strict=True):
        assert (got.results, got.epochs, got.outputs) == (want.results, want.epochs, want.outputs)
        assert (got.eta, got.alpha) == (np.float32(want.eta), np.float32(want.alpha))
    assert (tmp_path / "r.run").read_text().splitlines()[1] == "x.res x.err p.pat w.wts x.out 31 10000 8 4 1 0.03 0.9"


def test_patterns_and_map_written_as_bpimport_writes_them(tmp_path):
    (tmp_path / "levels.csv").write_text("day,level\n1,3.5\n2,4.25\n3,2\n4,5.125\n")
    ran = run_program("bpimport", "-a", "-c", "level", "-o", "levels.pat", "levels.csv", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    patterns = bptrain.read_patterns(tmp_path / "levels.pat")
    assert patterns.targets.shape == (5, 1) and patterns.amplitude == 1
    pattern_map = bptrain.read_map(tmp_path / "levels.pat")
    np.testing.assert_allclose(pattern_map.original(patterns.targets[1:, 0]), [3.5, 4.25, 2, 5.125])
    out = tmp_path / "out"
    out.mkdir()
    bptrain.write_patterns(out / "levels.pat", patterns)
    bptrain.write_map(out / "levels.pat", pattern_map)
    for name in ("levels.pat", "levels.pat.map"):
        assert (out / name).read_bytes() == (tmp_path / name).read_bytes()


def test_patterns_and_weights_as_a_trainer_reads_them(tmp_path):
    (tmp_path / "p.pat").write_text("1 0\n0.5 7\n-0.25")  # the last pattern ends early
    whole = bptrain.read_patterns(tmp_path / "p.pat")
    assert whole.targets[:, 0].tolist() == [1, 0.5]
    sized = bptrain.read_patterns(tmp_path / "p.pat", patterns=4)  # nPatterns beyond the file: zeros
    assert sized.targets[:, 0].tolist() == [1, 0.5, -0.25, 0] and sized.ids.tolist() == [0, 7, 0, 0]
    (tmp_path / "w.wts").write_text("0.5 -1.25 2x 7")  # "2x" gives 2 and ends the reading
    weights = bptrain.read_weights(tmp_path / "w.wts", 1, 2)
    assert weights.W1.tolist() == [[0.5, -1.25], [2, 0]] and weights.W2.tolist() == [[0, 0, 0]]


def test_weights_written_in_the_trainers_layout(tmp_path):
    # The golden case's weights, read back and written again, are the file the trainer wrote.
    golden = GOLDEN / "weights_layout_9_inputs" / "out.wts"
    weights = bptrain.read_weights(golden, 9, 2, 1)
    bptrain.write_weights(tmp_path / "w.wts", (weights.W1, weights.W2))
    assert (tmp_path / "w.wts").read_bytes() == golden.read_bytes()


def test_logs_and_results_that_the_programs_wrote(tmp_path):
    epochs, errors = bptrain.read_log(GOLDEN / "period_25" / "err.log")
    assert epochs.tolist() == [0, 25, 50, 60]
    assert errors.dtype == np.float64 and errors[-1] < errors[0]
    outputs, ids = bptrain.read_results(GOLDEN / "train_a" / "res.txt")
    assert outputs.shape == (5, 2) and ids.tolist() == [10, 11, 12, 13, 14]


def test_no_map_beside_a_pattern_file(tmp_path):
    assert bptrain.read_map(tmp_path / "p.pat") is None
