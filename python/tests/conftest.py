"""What the tests share: where the built programs and the golden folders are, and a runner."""

import os
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("BP_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE = Path(os.environ.get("BP_SOURCE_DIR", Path(__file__).resolve().parents[2]))
GOLDEN = SOURCE / "tests" / "e2e" / "golden"


def run_program(name, *args, cwd, env=None):
    """A built program in cwd under its bare name, its streams caught; BPTRAIN_* of the tests' own environment removed."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("BPTRAIN_")}
    environment.update(env or {})
    return subprocess.run([name, *args], executable=BUILD / name, cwd=cwd, env=environment, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60)


@pytest.fixture(autouse=True)
def no_trainer_environment(monkeypatch):
    """The module reads BPTRAIN_* as the programs do; a test sets what it needs."""
    for name in list(os.environ):
        if name.startswith("BPTRAIN_"):
            monkeypatch.delenv(name)
