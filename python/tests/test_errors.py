"""Bad input is a Python exception, never a crash, and where the programs refuse it too, the
exception's text is the program's message."""

import numpy as np
import pytest

import bptrain
from conftest import run_program

P_PAT, W_WTS = "1 0\n0.5 7\n-0.25 7.5\n", "0.5 -1.25 2 -0.75\n"
RECORD = "res.txt err.log p.pat w.wts out.wts 3 4 1 1 1 0.5 0.25\n"


def program_message(stderr: bytes) -> str:
    return stderr.decode().strip().splitlines()[-1].strip()


# run file, files beside it, trainer, environment, the exception the module raises
PROGRAM_FAILURES = [
    ("1 0\n" + RECORD.replace("w.wts", "none.wts"), {}, "a", {}, FileNotFoundError),
    ("1 0\n" + RECORD.replace("p.pat", "none.pat"), {}, "b", {}, FileNotFoundError),
    ("1 0\n" + RECORD, {"p.pat": "0 0\n0.5 7\n-0.25 7.5\n"}, "a", {}, ValueError),  # amplitude 0
    ("1 0\n" + RECORD.replace(" 3 4 ", " 3 40000 "), {}, "a", {}, ValueError),
    ("1 0\nres.txt err.log p.pat\n", {}, "b", {}, ValueError),  # a first record without its counts
    ("many 0\n" + RECORD, {}, "a", {}, ValueError),
    ("1 0\n" + RECORD, {}, "a", {"BPTRAIN_SEED": "clock"}, ValueError),
    ("1 0\n" + RECORD, {}, "b", {"BPTRAIN_ENGINE": "fast"}, ValueError),
    ("1 0\n" + RECORD, {}, "a", {"BPTRAIN_THREADS": "0"}, ValueError),
    ("1 0\n" + RECORD.replace("out.wts", "gone/out.wts"), {}, "a", {}, FileNotFoundError),
    ("1 0\n" + RECORD.replace("err.log", "gone/err.log"), {}, "b", {}, FileNotFoundError),
]


@pytest.mark.parametrize("run_text, files, trainer, env, exception", PROGRAM_FAILURES)
def test_the_programs_failures_with_their_text(tmp_path, monkeypatch, run_text, files, trainer, env, exception):
    (tmp_path / "r.run").write_text(run_text)
    for name, text in {"p.pat": P_PAT, "w.wts": W_WTS, **files}.items():
        (tmp_path / name).write_text(text)
    ran = run_program("bptrain_" + trainer, "r.run", cwd=tmp_path, env=env)
    assert ran.returncode == 1
    monkeypatch.chdir(tmp_path)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(exception) as raised:
        bptrain.train_run("r.run", activation="symmetric" if trainer == "b" else "offset").save()
    assert str(raised.value) == program_message(ran.stderr)


TARGETS = np.array([1, 0.5, -0.25], dtype=np.float32)
WEIGHTS = bptrain.Weights([[0.5, -1.25]], [[2, -0.75]])

# what is called, the exception, and its text
MODULE_FAILURES = [
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, report_every=0), ValueError,
     "bptrain_a: Report period must not be 0"),
    (lambda: bptrain.train(TARGETS * 0, WEIGHTS, epochs=4, activation="symmetric"), ValueError,
     "bptrain_b: Amplitude is 0 in the targets"),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=32768), ValueError, "bptrain_a: Number out of range: 32768"),
    (lambda: bptrain.train(np.ones(40000), WEIGHTS, epochs=1), ValueError, "bptrain_a: Number out of range: 40000"),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, activation="tanh"), ValueError, 'activation must be "offset"'),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, seed=65536), ValueError, "seed must be a whole number"),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, engine="fast"), ValueError, 'engine must be "reference"'),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, threads=65), ValueError, "threads must be from 1 to 64"),
    (lambda: bptrain.train(TARGETS, epochs=4), ValueError, "give the initial weights"),
    (lambda: bptrain.train(np.ones((3, 2)), WEIGHTS, epochs=4), ValueError, "the weights are for 1 outputs"),
    (lambda: bptrain.train(TARGETS, WEIGHTS, ids=[1, 2], epochs=4), ValueError, "ids must hold one identifier"),
    (lambda: bptrain.train([[["x"]]], WEIGHTS, epochs=4), ValueError, "targets must be an array of numbers"),
    (lambda: bptrain.train(TARGETS, WEIGHTS, epochs=4, progress="yes"), ValueError, "progress must be None"),
    (lambda: bptrain.Weights([[1, 2]], [[1, 2, 3]]), ValueError, "W2 must have the shape (outputs, 2)"),
    (lambda: bptrain.train(TARGETS, (np.zeros((1, 16384)), np.zeros((1, 2))), epochs=1), MemoryError,
     "Sorrt Not enough memory for nodes !"),
    (lambda: bptrain.weightgen(0, 2), ValueError, "inputs must be an integer from 1 to 16382, not 0"),
    (lambda: bptrain.weightgen(1, 2, range=-1), ValueError, "range must be a positive number"),
    (lambda: bptrain.weightgen(1, 2, seed=-1), ValueError, "seed must be an integer from 0"),
    (lambda: bptrain.read_weights("/nonexistent/w.wts", 1, 1), FileNotFoundError,
     "bptrain: Canot open file /nonexistent/w.wts"),
    (lambda: bptrain.read_patterns("/nonexistent/p.pat"), FileNotFoundError,
     "bptrain: Can't Open fi1e /nonexistent/p.pat"),
    (lambda: bptrain.read_run("/nonexistent/r.run"), FileNotFoundError, "bptrain: Can't open file /nonexistent/r.run"),
    (lambda: bptrain.read_log("/"), OSError, "bptrain: can't open /"),
    (lambda: bptrain.write_weights("/nonexistent/w.wts", WEIGHTS), OSError,
     "bptrain:  Can't write file /nonexistent/w.wts"),
    (lambda: bptrain.write_run("r.run", [bptrain.RunRecord("a b", "e", "p", "w", "o", 3, 1, 1, 1, 1)], 0),
     ValueError, 'the file name "a b" holds a blank'),
    (lambda: bptrain.write_run("r.run", [bptrain.RunRecord("1.res", "e", "p", "w", "o", 3, 1, 1, 1, 1)]),
     ValueError, 'without a threshold, the first file name "1.res" would be read as one'),
]


@pytest.mark.parametrize("call, exception, text", MODULE_FAILURES)
def test_bad_input_raises(tmp_path, monkeypatch, call, exception, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(exception) as raised:
        call()
    assert str(raised.value).startswith(text)
    assert list(tmp_path.iterdir()) == []


def test_files_that_are_not_what_they_are_read_as(tmp_path):
    (tmp_path / "x.txt").write_text("hello\n")
    (tmp_path / "p.pat.map").write_text("scale offset\n")
    for read in (bptrain.read_log, bptrain.read_results):
        with pytest.raises(ValueError, match="is not a"):
            read(tmp_path / "x.txt")
    with pytest.raises(ValueError, match="does not begin with two numbers"):
        bptrain.read_map(tmp_path / "p.pat")
