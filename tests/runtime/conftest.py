import os
import subprocess
import sys
import textwrap

import pytest

import mivo_privacy


@pytest.fixture
def testing():
    import mivo_privacy._testing

    return mivo_privacy._testing


def _subprocess_env():
    # The child imports the very build the tests import, wherever it lives.
    env = dict(os.environ)
    where = os.path.dirname(mivo_privacy.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [where, env.get("PYTHONPATH")]))
    return env


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter; returns the CompletedProcess (text mode)."""

    def run(source, timeout=60):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=_subprocess_env(),
        )

    return run
