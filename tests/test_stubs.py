"""The type stubs accept code that uses the model recognizers' modules as documented."""

import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]

PROGRAM = """
from presidio_analyzer import RecognizerResult

from mivo_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer
from mivo_privacy.pii_detector.recognizer.pipeline_backends import (
    BACKEND_OPENVINO,
    OptimumPipelineManager,
    get_backend_capabilities,
)
from mivo_privacy.pii_detector.utils.text_chunker import TokenAwareTextChunker


def every_entity(recognizer: FlairRecognizer, text: str) -> list[RecognizerResult]:
    return recognizer.analyze(text, None)


def windows(chunker: TokenAwareTextChunker, text: str) -> list[tuple[int, int]]:
    return chunker.split_text(text) if chunker.should_chunk(text) else [(0, len(text))]


def serialised(manager: OptimumPipelineManager) -> bool:
    return manager.backend == BACKEND_OPENVINO and get_backend_capabilities().openvino
"""


def test_stubs_type_check_model_recognizer_code(tmp_path):
    program = tmp_path / "uses_models.py"
    program.write_text(textwrap.dedent(PROGRAM), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy"]
        + ["--config-file", str(ROOT / "stubs" / "stubtest.ini")]
        + ["--cache-dir", str(tmp_path / "mypy-cache"), str(program)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
