"""The README's usage section runs as written: each code block that starts with an import
begins a new program (a new process), and the blocks after it continue that program."""

import json
import pathlib
import random
import re
import subprocess
import sys

import pytest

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


def run_program(program, cwd, env):
    return subprocess.run(
        [sys.executable, "-c", program],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


PLACEHOLDER = "/models/my-ner-model"


@pytest.mark.parametrize("folder", ["as written", "a saved model"])
def test_readme_model_recognizer_snippet(tmp_path, subprocess_env, tiny_model, folder):
    # It goes on from the first usage block, whose analyzer configuration it reuses. As written,
    # its placeholder folder is named in the error; a folder that holds a token-classification
    # model and its tokenizer, saved with save_pretrained as the README says, serves.
    (snippet,) = python_blocks("Model recognizers")
    assert PLACEHOLDER in snippet
    if folder == "a saved model":
        snippet = snippet.replace(PLACEHOLDER, tiny_model)
    check = """
sentence = "Budi Santoso tinggal di Jakarta."
found = analyzer.analyze(sentence, language="id", entities=["PERSON", "LOCATION"])
print(sorted((r.entity_type, sentence[r.start : r.end]) for r in found))
"""
    program = python_blocks("Usage")[0] + "\n" + snippet + check
    done = run_program(program, tmp_path, subprocess_env)
    if folder == "as written":
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1].startswith(
            f"OSError: The model path '{PLACEHOLDER}' is neither an existing folder nor a model id"
        )
    else:
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[-1] == (
            "[('LOCATION', 'Jakarta'), ('PERSON', 'Budi Santoso')]"
        )


def test_readme_spacy_install_command_is_the_loaders(subprocess_env):
    # The README's way to install the default pipeline is the very wheel that the loader would
    # install on first use.
    from mivo_privacy.pii_detector.utils import spacy_model_loader as loader

    (url,) = re.findall(r"pip install en_core_web_sm@(\S+?)`", README.read_text(encoding="utf-8"))
    assert url == loader.SPACY_MODEL_URL_TEMPLATE.format(
        model=loader.DEFAULT_SPACY_MODEL, version=loader.DEFAULT_SPACY_MODEL_VERSION
    )


def test_readme_mapping_to_save_is_a_snapshot(text_analyzer):
    # The README tells a caller to save the view, not the dict passed in, which stays live.
    from mivo_privacy.pii_detector import TextAnonymizer

    passed_in = {}
    anonymizer = TextAnonymizer(text_analyzer, deanonymizer_mapping=passed_in)
    anonymizer.anonymize("NIK saya 3201154501900001.")
    view = anonymizer.deanonymizer_mapping
    saved = json.dumps(view)
    anonymizer.anonymize("NIK istri 3201154501900002, email budi@example.com.")
    assert json.dumps(view) == saved
    assert passed_in == anonymizer.deanonymizer_mapping != view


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
