#!/usr/bin/python3
"""SIGKILLs at random moments of each program's run, its writes included, and what they leave.

Run by hand from a build folder's parent:   bench/kill_writes.py build [KILLS] [PROGRAM...]

For each program (bpimport, bpplot, bpbatch, rampgen, bptrain_a), the files it replaces first hold
old bytes; each try starts the program, kills it with SIGKILL after a random delay within its usual
run time, and reads every such file back. A file must be its old bytes or the new ones, whole
(bpbatch's summary holds seconds: whole means the reference's lines with only those differing).
A try that leaves a temporary file beside an output caught a write in flight; the next try's
writer must remove it, so that after the last clean run none is left. Prints one line per
program: tries, kills during a write, partial files, mismatched pairs (a pattern file beside
another one's map), temporaries left at the end.
"""
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def samples(count):
    return "level\n" + "".join("%d.%02d\n" % (i % 97, i % 89) for i in range(count))


def error_log():
    text = "Learning all parameters:\n  epochs: 400\n\nepoch:\t\t\t\tSSE\t\t\tMSE\t\t\tSSE/o-units\n\n"
    for q in range(0, 401, 2):
        text += "Iteration %5d : \t%.8f\t%.8f\t%.8f\n" % (q, 1 / (q + 1), 0.5 / (q + 1), 1 / (q + 1))
    return text


WAVE = "1 0\n" + "".join("%f %d\n" % (0.5 + 0.4 * math.sin(p / 3), p) for p in range(1, 200))
PROGRAMS = {
    "bpimport": {"args": ["-a", "-c", "level", "-o", "s.pat", "s.csv"], "inputs": {"s.csv": samples(16000)},
                 "outputs": ["s.pat", "s.pat.map"]},
    "bpplot": {"args": ["-o", "pic.png", "-s", "1600x1000", "run.err"], "inputs": {"run.err": error_log()},
               "outputs": ["pic.png"]},
    "bpbatch": {"args": ["-a", "--work", "w", "--summary", "summary.csv", "two.run"],
                "inputs": {"wave.pat": WAVE, "zero.wts": "",
                           "two.run": "2 0\na.res a.err wave.pat zero.wts a.wts 199 20 4 30 1 0.3 0.5\n"
                                      "b.res b.err wave.pat zero.wts b.wts 199 20 3 30 1\n"},
                "outputs": ["summary.csv", "a.wts", "a.res", "b.wts", "b.res"], "timed": ["summary.csv"]},
    "rampgen": {"args": [], "inputs": {}, "outputs": ["exp.pat"]},
    "bptrain_a": {"args": ["big.run"], "inputs": {"p.pat": "1 0\n", "w.wts": "",
                                                  "big.run": "1 0\nbig.res e.err p.pat w.wts big.wts 3 0 1000 1000 1\n"},
                  "outputs": ["big.wts", "big.res"]},
}


def environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith("BPTRAIN_")}
    env["BPTRAIN_SEED"] = "5"
    return env


def prepare(folder, job, outputs_old=True):
    for name, text in job["inputs"].items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    if outputs_old:
        for name in job["outputs"]:
            with open(os.path.join(folder, name), "w") as f:
                f.write("the old %s\n" % name)


def read(folder, name):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def without_seconds(text):
    # The summary's seconds column is the 13th field of its rows.
    lines = text.decode(errors="replace").split("\n")
    return "\n".join(",".join(f for k, f in enumerate(line.split(",")) if k != 12) for line in lines)


def temporaries(folder, job):
    names = os.listdir(folder)
    return [n for n in names for o in job["outputs"] if re.fullmatch(r"\." + re.escape(o) + r"\.\d+\.[a-z0-9]{8}", n)]


def trial(program, job, folder):
    start = time.perf_counter()
    subprocess.run([program] + job["args"], cwd=folder, env=environment(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 321
    chosen = sys.argv[3:] or list(PROGRAMS)
    rng = random.Random(int(os.environ.get("BP_KILL_SEED", "20")))
    print("%-10s %6s %14s %8s %11s %12s %10s" % ("program", "kills", "during a write", "partial", "mismatched",
                                                 "temps left", "run (ms)"))
    for name in chosen:
        job = PROGRAMS[name]
        program = os.path.abspath(os.path.join(build, name))
        with tempfile.TemporaryDirectory(prefix="bp-kill-") as folder:
            prepare(folder, job)
            seconds = sorted(trial(program, job, folder) for _ in range(3))[1]
            new = {o: read(folder, o) for o in job["outputs"]}
            prepare(folder, job)
            during = partial = mismatched = 0
            for _ in range(kills):
                for o in job["outputs"]:  # each try starts from the old files
                    with open(os.path.join(folder, o), "w") as f:
                        f.write("the old %s\n" % o)
                shutil.rmtree(os.path.join(folder, "w"), ignore_errors=True)
                child = subprocess.Popen([program] + job["args"], cwd=folder, env=environment(),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, seconds * 1.1))
                child.send_signal(signal.SIGKILL)
                child.wait()
                time.sleep(0.002)  # bpbatch's trainers end on their parent's death
                if temporaries(folder, job):
                    during += 1
                states = {}
                for o in job["outputs"]:
                    got = read(folder, o)
                    old = ("the old %s\n" % o).encode()
                    if got == old:
                        states[o] = "old"
                    elif got == new[o] or (o in job.get("timed", []) and got is not None and new[o] is not None and
                                             without_seconds(got) == without_seconds(new[o])):
                        states[o] = "new"
                    else:
                        states[o] = "partial"
                        partial += 1
                if name == "bpimport" and "partial" not in states.values() and len(set(states.values())) > 1:
                    mismatched += 1
                    if os.environ.get("BP_KILL_VERBOSE"):
                        print("  mismatched:", states, sorted(os.listdir(folder)))
            trial(program, job, folder)  # a clean run removes what the kills left
            left = len(temporaries(folder, job))
            print("%-10s %6d %14d %8d %11d %12d %10.1f" % (name, kills, during, partial, mismatched, left, seconds * 1000))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
