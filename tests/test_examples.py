import pathlib
import subprocess
import sys

QUICKSTART = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


def test_examples_quickstart_shows_names_quietly(tmp_path, subprocess_env):
    # A first run: no tldextract cache yet.
    env = subprocess_env | {"TLDEXTRACT_CACHE": str(tmp_path / "tldextract")}
    done = subprocess.run(
        [sys.executable, str(QUICKSTART)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = done.stdout
    for finding in ("PERSON", "'John Smith'", "'Budi Santoso'", "LOCATION", "'Bandung'"):
        assert finding in out
    placeholders = out.split("--- with placeholders", 2)[2].split("\n---", 1)[0]
    assert "<PERSON_1>" in placeholders and "John Smith" not in placeholders
    assert out.count("(identical to the original)") == 2
    assert "differs" not in out
