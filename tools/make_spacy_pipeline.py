"""Build the small spaCy pipeline `en_mivo_lookup` and package it as a wheel.

Usage: python tools/make_spacy_pipeline.py OUTPUT_DIR

The tests and benchmarks need a pipeline that they can load by name and that loads fast, and
the set-up needs nothing but the package index, which does not serve spaCy's trained pipelines
under their own names. This one is blank English (the rule-based tokenizer, stop words, lexical
attributes) plus a lemmatizer in lookup mode: enough for presidio's lemma-based context words,
with no tagger, parser or NER.

The lookup tables come from spacy-lookups-data, which is needed only here: the tables are
saved inside the pipeline, so the installed package loads without it. The output folder is
emptied first and ends up holding one wheel, `en_mivo_lookup-<version>-py3-none-any.whl`.
"""

import os
import shutil
import subprocess
import sys
from importlib import resources
from pathlib import Path

import spacy
from spacy.cli.package import package

LANG = "en"
NAME = "mivo_lookup"  # spaCy prefixes the language: the package is `en_mivo_lookup`
VERSION = "0.1.0"
# The range the project itself accepts, rather than spaCy's default of ">=<this patch>", so
# the package keeps loading without a warning across 3.8 patch releases.
SPACY_VERSION = ">=3.8.0,<3.9.0"
DESCRIPTION = (
    "Test and demo pipeline for mivo_privacy: English tokenizer and lookup lemmas from "
    "spacy-lookups-data. No tagger, parser or NER."
)
# Fixed zip timestamps, so that the same inputs give the same wheel.
SOURCE_DATE_EPOCH = "315532800"  # 1980-01-01, the earliest time a zip file can hold


def build_pipeline(pipeline_dir: Path) -> None:
    nlp = spacy.blank(LANG)
    nlp.add_pipe("lemmatizer", config={"mode": "lookup"})
    # With no tables given, initialize() loads "lemma_lookup" from spacy-lookups-data and
    # fails loudly if that package is missing.
    nlp.initialize()
    nlp.meta.update(
        name=NAME,
        version=VERSION,
        spacy_version=SPACY_VERSION,
        description=DESCRIPTION,
        license="MIT",
        sources=[{"name": "spacy-lookups-data", "license": "MIT"}],
    )
    nlp.to_disk(pipeline_dir)
    # The English tables carry WordNet's licence, whose notice has to travel with copies;
    # spaCy's packaging ships a LICENSES_SOURCES file found in the pipeline folder.
    notice = resources.files("spacy_lookups_data").joinpath("data", "en_license.txt")
    (pipeline_dir / "LICENSES_SOURCES").write_text(notice.read_text("utf-8"), "utf-8")


def build_wheel(package_dir: Path, wheel_dir: Path) -> None:
    # spaCy's own wheel step runs `python -m build`, which builds in a fresh isolated
    # environment and fetches an unpinned setuptools each time. Building with the venv's
    # pinned setuptools instead keeps this offline and repeatable.
    env = dict(os.environ)
    env.setdefault("SOURCE_DATE_EPOCH", SOURCE_DATE_EPOCH)
    pip_wheel = [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps"]
    subprocess.run(
        [*pip_wheel, "--no-build-isolation", "--wheel-dir", str(wheel_dir), str(package_dir)],
        check=True,
        env=env,
    )


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTPUT_DIR")
    out = Path(sys.argv[1]).resolve()
    if out.exists():
        shutil.rmtree(out)
    work = out / "work"
    pipeline_dir = work / "pipeline"
    work.mkdir(parents=True)

    build_pipeline(pipeline_dir)
    # Lays out the model package (setup.py, meta.json, an __init__.py with `load()` and the
    # `spacy_models` entry point) under work/<lang>_<name>-<version>/.
    package(pipeline_dir, work, create_sdist=False, create_wheel=False)
    build_wheel(work / f"{LANG}_{NAME}-{VERSION}", out)
    shutil.rmtree(work)

    wheels = sorted(out.glob("*.whl"))
    if len(wheels) != 1:
        sys.exit(f"expected one wheel in {out}, found {[w.name for w in wheels]}")
    print(wheels[0])


if __name__ == "__main__":
    main()
