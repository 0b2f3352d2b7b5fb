"""The example script runs as the README says, plot or no plot."""

import os
import subprocess
import sys

import pytest

import bptrain
from conftest import SOURCE


@pytest.mark.skipif(not bptrain._bptrain.has_fit, reason="built without the fitting library (Eigen)")
def test_the_nile_example_forecasts_ten_years(tmp_path):
    ran = subprocess.run([sys.executable, str(SOURCE / "examples" / "forecast_nile.py"), str(tmp_path / "n.png")],
                         cwd=tmp_path, env=os.environ, capture_output=True, text=True, timeout=100)
    assert ran.returncode == 0, ran.stderr
    assert "1980" in ran.stdout and "80% band" in ran.stdout
