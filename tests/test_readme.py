"""The README's usage section runs as written: each code block that starts with an import
begins a new program (a new process), and the blocks after it continue that program."""

import pathlib
import random
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def python_blocks(heading):
    text = README.read_text(encoding="utf-8")
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.DOTALL)


def usage_programs():
    programs = []
    for block in python_blocks("Usage"):
        if block.startswith(("import ", "from ")) or not programs:
            programs.append(block)
        else:
            programs[-1] += "\n" + block
    return programs


def test_readme_usage_runs(tmp_path, subprocess_env):
    programs = usage_programs()
    # Analysis, both anonymizations and saving in one process; loading in another.
    assert len(programs) == 2
    outputs = []
    for program in programs:
        done = subprocess.run(
            [sys.executable, "-c", program],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
            env=subprocess_env,
        )
        assert done.returncode == 0, done.stderr
        assert "Traceback" not in done.stderr
        outputs.append(done.stdout)
    assert "PERSON John Smith" in outputs[0] and "LOCATION Jakarta" in outputs[0]
    assert (tmp_path / "mapping.json").exists()


def test_readme_seed_recipe_repeats_fake_values(text_analyzer):
    from mivo_privacy.pii_detector import TextAnonymizer

    text = "Saya kerja di PT Maju Jaya Abadi. NIK saya 3201154501900001, email budi@example.com."

    def fake_run(random_seed):
        random.seed(random_seed)
        fakes = TextAnonymizer(text_analyzer, add_default_faker_operators=True, faker_seed=42)
        return fakes.anonymize(text)

    first = fake_run(7)
    assert fake_run(7) == first
    assert "3201154501900001" not in first and "Maju Jaya" not in first
    # faker_seed alone fixes the rest, not the KTP digits or the company form.
    other = fake_run(8)
    ktp = re.compile(r"\b\d{16}\b")
    assert ktp.search(first) and ktp.search(other)
    assert ktp.search(first).group() != ktp.search(other).group()
    assert re.sub(r"\b\d{16}\b|\b(PT|CV|Tbk)\b", "", first) == re.sub(
        r"\b\d{16}\b|\b(PT|CV|Tbk)\b", "", other
    )


def test_readme_snippets_type_check(tmp_path):
    # The model recognizer snippet needs a model, so it is only type-checked: it goes on from
    # the first usage program, whose analyzer configuration it reuses.
    programs = usage_programs()
    programs[0] += "\n" + "\n".join(python_blocks("Model recognizers"))
    files = []
    for number, program in enumerate(programs):
        files.append(tmp_path / f"readme_program_{number}.py")
        files[-1].write_text(program, encoding="utf-8")
    root = README.parent
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(root / "stubs" / "stubtest.ini")]
        + ["--cache-dir", str(tmp_path / "mypy-cache")]
        + [str(f) for f in files],
        cwd=root,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
