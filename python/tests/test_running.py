"""How a training behaves as Python code expects: Ctrl-C, other threads, progress."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import bptrain


def signal_shape(patterns=1000, inputs=100, hidden=100):
    t = np.arange(patterns)
    targets = (0.4 * np.sin(t / 7) + 0.3).astype(np.float32)
    targets[0] = 1
    return targets, bptrain.weightgen(inputs, hidden, 1, seed=4, range=0.05)


def test_ctrl_c_stops_a_training_with_keyboard_interrupt_and_no_file(tmp_path):
    targets, weights = signal_shape()
    bptrain.write_patterns(tmp_path / "p.pat", targets)
    bptrain.write_weights(tmp_path / "w.wts", weights)
    bptrain.write_run(tmp_path / "r.run", [bptrain.RunRecord("r.res", "r.err", "p.pat", "w.wts", "r.out", 1000, 3000,
                                                             100, 100, 1, 0.01, 0.5)], 0)
    before = sorted(tmp_path.iterdir())
    reports = []

    def progress(epoch, epochs, error):
        reports.append(epoch)
        if len(reports) == 1:  # training is under way: Ctrl-C, as a terminal sends it, from another thread
            threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGINT)).start()

    with pytest.raises(KeyboardInterrupt):
        bptrain.train_run(tmp_path / "r.run", report_every=50, seed=1, progress=progress)
    assert reports and reports[-1] < 3000
    assert sorted(tmp_path.iterdir()) == before


def test_other_threads_run_while_a_network_trains():
    # Another thread ticks every millisecond. Were the GIL held while the network trains, it could
    # tick only around the reports, and one gap would span the training between them.
    targets, weights = signal_shape()
    reports, ticks, done = {}, [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        bptrain.train(targets, weights, epochs=200, report_every=100, seed=1,
                      progress=lambda epoch, epochs, error: reports.setdefault(epoch, time.monotonic()))
    finally:
        done.set()
        thread.join()
    begin, end = reports[0], reports[100]
    gaps = np.diff([begin, *[t for t in ticks if begin < t < end], end])
    assert gaps.max() < 0.5 * (end - begin), "the other thread could not run while the network trained"


def test_two_threads_train_as_one_would():
    targets, weights = signal_shape(200, 10, 10)
    alone = bptrain.train(targets, weights, epochs=300, seed=3)
    runs = [None, None]

    def one(k):
        runs[k] = bptrain.train(targets, weights, epochs=300, seed=3)

    threads = [threading.Thread(target=one, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for run in runs:
        assert run.log_text == alone.log_text
        np.testing.assert_array_equal(run.weights.W1, alone.weights.W1)


def test_progress_is_every_report_and_false_stops():
    targets, weights = signal_shape(20, 2, 3)
    calls = []
    run = bptrain.train(targets, weights, epochs=60, report_every=25, seed=1,
                        progress=lambda *args: calls.append(args))
    assert [c[0] for c in calls] == [0, 25, 50, 60] == run.epochs.tolist()
    assert all(c[1] == 60 for c in calls) and [c[2] for c in calls] == run.errors.tolist()
    assert not run.stopped

    stopped = bptrain.train(targets, weights, epochs=60, report_every=25, seed=1, progress=lambda q, n, e: q < 25)
    assert stopped.stopped and stopped.epochs.tolist() == [0, 25, 26]


def test_an_exception_in_the_progress_callback_ends_the_training():
    targets, weights = signal_shape(20, 2, 3)

    def progress(epoch, epochs, error):
        if epoch == 25:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        bptrain.train(targets, weights, epochs=60, report_every=25, seed=1, progress=progress)


def test_a_progress_bar_where_tqdm_is_installed(capsys):
    pytest.importorskip("tqdm")
    targets, weights = signal_shape(20, 2, 3)
    run = bptrain.train(targets, weights, epochs=60, report_every=25, seed=1, progress=True)
    assert run.final_epoch == 60
    assert "60/60" in capsys.readouterr().err
