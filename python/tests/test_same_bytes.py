"""The module's runs against the programs': the golden cases of both trainers, byte for byte,
trained from the run file's record and from arrays, on both engines; and cases run through the
built programs themselves."""

import numpy as np
import pytest

import bptrain
from conftest import GOLDEN, run_program

TWO = {"n1.pat": "1 0.2 0\n0.3 0.1 10\n0.5 -0.2 11\n0.7 0.4 12\n0.6 0.0 13\n0.4 0.3 14\n",
       "n1.wts": "0.5 -0.25\n-0.75 0.1\n0.3 -0.6 0.05\n0.8 0.2 -0.1\n"}
TWO_RECORD = "res.txt err.log n1.pat n1.wts out.wts 6 12 1 2 2 0.5 0.3\n"
SIXTY = {"n3.pat": "0.8 0\n0.2 1\n0.5 2\n0.1 3\n0.6 4\n", "n3.wts": "0.4 0.1 -0.3 0.2 0.7 -0.5 0.05\n"}
SIXTY_RECORD = "res.txt err.log n3.pat n3.wts out.wts 5 60 1 2 1 0.3 0.5\n"
FOUR_INPUTS = {"s.pat": "1 0\n0.1 1\n0.4 2\n0.8 3\n0.5 4\n0.2 5\n-0.1 6\n0.3 7\n",
               "s.wts": "0.2 -0.1 0.3 0.1 0.05 -0.3 0.2 0.1 -0.2 0.1 0.1 0.4 -0.2 0.3 -0.05 0.5 -0.4 0.3 0.1\n"}
FOUR_RECORD = "res.txt err.log s.pat s.wts out.wts 8 20 4 3 1 0.3 0.5\n"
WORKED = "1 0\n" + "".join(f"{0.5 if i <= 7 else 0.25 if i <= 9 else 0} {i}\n" for i in range(1, 30))

# golden folder, activation, run file, its inputs, report period, window seed
CASES = [
    ("train_a", "offset", "1 0\n" + TWO_RECORD, TWO, 5, None),
    ("train_b", "symmetric", "1 0\n" + TWO_RECORD, TWO, 5, None),
    ("threshold_stop_a", "offset", "1 0.03\n" + TWO_RECORD, TWO, 2, None),
    ("threshold_stop_b", "symmetric", "1 0.03\n" + TWO_RECORD, TWO, 2, None),
    ("period_25", "offset", "1 0\n" + SIXTY_RECORD, SIXTY, 25, None),
    ("period_default", "offset", "1 0\n" + SIXTY_RECORD, SIXTY, 100, None),
    ("header_threshold_wins", "offset", "1 0.0346\n" + SIXTY_RECORD, SIXTY, 25, None),
    ("seeded_a", "offset", "1 0\n" + FOUR_RECORD, FOUR_INPUTS, 5, 12345),
    ("seeded_b", "symmetric", "1 0\n" + FOUR_RECORD, FOUR_INPUTS, 5, 12345),
    ("worked_example_b", "symmetric", "1 0\nres.txt err.log w30.pat zero.wts out.wts 30 500 4 6 1 0.15 0.075\n",
     {"w30.pat": WORKED, "zero.wts": ""}, 100, None),
    ("one_epoch_zero_weights_a", "offset", "1 0\nres.txt err.log a2.pat zero.wts out.wts 3 1 1 2 1 0.25 0.5\n",
     {"a2.pat": "2 0\n1 5\n1.5 6\n", "zero.wts": ""}, 100, None),
    ("tiny_sums_b", "symmetric", "1 0\nres.txt err.log t.pat t.wts out.wts 2 1 1 4 1 1 0\n",
     {"t.pat": "1 0\n2 1\n", "t.wts": "0 1e-12 0 2e-12 0 4e-12 0 1e-13\n0 0 0 0 0\n"}, 100, None),
    ("float_overflow_a", "offset", "1 0\nres.txt err.log big.pat zero.wts out.wts 4 1 1 1 1 1e10 0\n",
     {"big.pat": "1 0 -3e38 1 -3e38 2 -3e38 3\n", "zero.wts": ""}, 100, None),
]
ENGINES = ["reference"] + (["vector"] if bptrain._bptrain.vector_engine_supported() else [])
OUTPUTS = ("res.txt", "err.log", "out.wts")


def lay_out(folder, run_text, inputs):
    (folder / "r.run").write_text(run_text)
    for name, text in inputs.items():
        (folder / name).write_text(text)


def assert_same_files(folder, expected_folder):
    for name in OUTPUTS:
        assert (folder / name).read_bytes() == (expected_folder / name).read_bytes(), name


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("golden, activation, run_text, inputs, period, seed", CASES, ids=[c[0] for c in CASES])
def test_golden_case_from_the_run_file(tmp_path, golden, activation, run_text, inputs, period, seed, engine):
    lay_out(tmp_path, run_text, inputs)
    run = bptrain.train_run(tmp_path / "r.run", activation=activation, report_every=period, seed=seed, engine=engine)
    out = tmp_path / "out"
    out.mkdir()
    run.save(out)
    assert_same_files(out, GOLDEN / golden)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("golden, activation, run_text, inputs, period, seed", CASES, ids=[c[0] for c in CASES])
def test_golden_case_from_arrays(tmp_path, golden, activation, run_text, inputs, period, seed, engine):
    lay_out(tmp_path, run_text, inputs)
    runs = bptrain.read_run(tmp_path / "r.run")
    r = runs.runs[0]
    patterns = bptrain.read_patterns(tmp_path / r.patterns, r.outputs, r.n_patterns)
    weights = bptrain.read_weights(tmp_path / r.weights, r.inputs, r.hidden, r.outputs)
    run = bptrain.train(patterns, weights, epochs=r.epochs, eta=r.eta, alpha=r.alpha, activation=activation,
                        threshold=runs.threshold, report_every=period, seed=seed, engine=engine)
    run.save(tmp_path, results="res.txt", error_log="err.log", weights="out.wts")
    assert_same_files(tmp_path, GOLDEN / golden)
    # The arrays are the files' numbers.
    log_epochs, log_errors = bptrain.read_log(tmp_path / "err.log")
    np.testing.assert_array_equal(run.epochs, log_epochs)
    np.testing.assert_allclose(run.errors, log_errors, rtol=1e-6, atol=1e-8)
    outputs, ids = bptrain.read_results(tmp_path / "res.txt")
    np.testing.assert_allclose(run.outputs, outputs, atol=5e-7)
    np.testing.assert_array_equal(ids, patterns.ids[1:])


@pytest.mark.parametrize("activation, program", [("offset", "bptrain_a"), ("symmetric", "bptrain_b")])
def test_larger_seeded_runs_are_the_programs(tmp_path, activation, program):
    # Seven inputs, two outputs and the window's random seeding: every part of a run is in play.
    rng = np.random.default_rng(3)
    targets = np.round(rng.uniform(-0.2, 0.9, (40, 2)), 3)
    targets[0, 0] = 1
    bptrain.write_patterns(tmp_path / "p.pat", targets, np.arange(40) * 0.5)
    bptrain.write_weights(tmp_path / "w.wts", bptrain.weightgen(7, 5, 2, seed=11, range=0.3))
    (tmp_path / "r.run").write_text("1 0.001\nres.txt err.log p.pat w.wts out.wts 40 300 7 5 2 0.2 0.4\n")
    ran = run_program(program, "-e7", "r.run", cwd=tmp_path, env={"BPTRAIN_SEED": "321"})
    assert ran.returncode == 0, ran.stderr
    run = bptrain.train_run(tmp_path / "r.run", activation=activation, report_every=7, seed=321)
    out = tmp_path / "module"
    out.mkdir()
    run.save(out)
    assert_same_files(out, tmp_path)


def test_weightgen_draws_the_programs_weights(tmp_path):
    ran = run_program("weightgen", "9", "10", "3", "-s", "18446744073709551615", "-r", "0.25", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    weights = bptrain.weightgen(9, 10, 3, seed=2**64 - 1, range=0.25)
    bptrain.write_weights(tmp_path / "w.wts", weights)
    assert (tmp_path / "w.wts").read_bytes() == ran.stdout
    assert weights.seed == 2**64 - 1


def test_training_with_weightgens_weights_is_training_on_its_file(tmp_path):
    targets = np.array([1, 0.3, 0.6, 0.2, 0.5], dtype=np.float32)
    drawn = bptrain.train(targets, inputs=2, hidden=3, weight_seed=5, epochs=40, seed=9)
    bptrain.write_weights(tmp_path / "w.wts", bptrain.weightgen(2, 3, 1, seed=5))
    from_file = bptrain.train(targets, bptrain.read_weights(tmp_path / "w.wts", 2, 3), epochs=40, seed=9)
    assert drawn.log_text == from_file.log_text
    np.testing.assert_array_equal(drawn.weights.W1, from_file.weights.W1)


def test_a_trained_run_continues_as_bpforecast_continues_it(tmp_path):
    lay_out(tmp_path, "1 0\n" + FOUR_RECORD, FOUR_INPUTS)
    run = bptrain.train_run(tmp_path / "r.run", activation="symmetric", seed=5)
    run.save(tmp_path)
    ran = run_program("bpforecast", "-b", "--raw", "-n", "6", "r.run", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    printed = np.array([line.split() for line in ran.stdout.decode().splitlines()], dtype=np.float64)
    np.testing.assert_allclose(printed[:, 1], run.forecast(6)[:, 0], rtol=1e-8)


def test_without_a_seed_the_window_takes_bptrain_seed_as_the_programs_do(tmp_path, monkeypatch):
    lay_out(tmp_path, "1 0\n" + FOUR_RECORD, FOUR_INPUTS)
    monkeypatch.setenv("BPTRAIN_SEED", "12345")
    run = bptrain.train_run(tmp_path / "r.run", report_every=5)
    assert run.seed == 12345
    run.save(tmp_path)
    assert_same_files(tmp_path, GOLDEN / "seeded_a")
