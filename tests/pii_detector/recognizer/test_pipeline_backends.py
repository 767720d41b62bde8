"""The inference-backend manager on the real backends of this machine (PyTorch, ONNX Runtime and
OpenVINO on the CPU) with the tiny model; CUDA and Apple MPS are faked where PyTorch and the
capability probe detect them."""

from __future__ import annotations

import dataclasses
import json
import logging
import os
import shutil
import signal
import sys
import textwrap
import threading
import time
import types

import pytest
import torch
from transformers import AutoTokenizer

import mivo_privacy.pii_detector.recognizer.pipeline_backends as pb
from mivo_privacy.pii_detector.recognizer.pipeline_backends import (
    BackendCapabilities,
    OptimumPipelineManager,
)

LOGGER = pb.__name__
TEXT = "budi santoso flew from jakarta to paris for acme and telkom"
ERR = "transformers is not installed, make sure to add extra dependencies for 'transformers'"
NO_OPTIMIZATIONS = {
    "fp16": False,
    "quantization": False,
    "onnx_optimization": False,
    "mps_acceleration": False,
}


def logged(caplog, level=logging.DEBUG):
    return [
        (r.levelname, r.getMessage())
        for r in caplog.records
        if r.name == LOGGER and r.levelno >= level
    ]


def capabilities(**fields):
    values = dict(transformers=True, onnx_cpu=False, onnx_cuda=False, openvino=False)
    values.update(fields)
    values.setdefault("available_providers", ())
    return BackendCapabilities(**values)


def as_rows(predictions):
    return [(p["entity_group"], p["word"], p["start"], p["end"]) for p in predictions]


@pytest.fixture
def fake_capabilities(monkeypatch):
    def use(**fields):
        record = capabilities(**fields)
        monkeypatch.setattr(pb, "get_backend_capabilities", lambda: record)
        return record

    return use


@pytest.fixture
def devices(monkeypatch):
    """Fakes what PyTorch says about CUDA and MPS."""

    def use(cuda=False, mps=False):
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
        monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)

    use()
    return use


@pytest.fixture
def fresh_probe():
    # The real probe imports onnxruntime with its telemetry off, before any test reaches it.
    pb.get_backend_capabilities()
    pb.get_backend_capabilities.cache_clear()
    yield pb.get_backend_capabilities
    pb.get_backend_capabilities.cache_clear()


@pytest.fixture(scope="session")
def tokenizer(tiny_model):
    return AutoTokenizer.from_pretrained(tiny_model)


@pytest.fixture(scope="session")
def reference(tiny_model, tokenizer):
    """What the plain PyTorch pipeline predicts for TEXT."""
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "transformers"})
    manager.create_pipeline(tiny_model, tokenizer)
    return manager.get_pipeline()(TEXT)


def build(config, tiny_model, tokenizer, **options):
    manager = OptimumPipelineManager(config)
    manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer, **options)
    return manager


# --- Capabilities ------------------------------------------------------------------------------


def test_capabilities_record_is_frozen_and_probed_once():
    record = pb.get_backend_capabilities()
    assert record is pb.get_backend_capabilities()
    assert [f.name for f in dataclasses.fields(BackendCapabilities)] == [
        "transformers",
        "onnx_cpu",
        "onnx_cuda",
        "openvino",
        "available_providers",
    ]
    assert (record.transformers, record.onnx_cpu, record.onnx_cuda, record.openvino) == (
        True,
        True,
        False,
        True,
    )
    assert isinstance(record.available_providers, tuple)
    assert "CPUExecutionProvider" in record.available_providers
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.onnx_cpu = False
    assert capabilities() == capabilities() and hash(capabilities()) == hash(capabilities())


@pytest.mark.parametrize(
    "absent, ort_importable, providers, expected, messages",
    [
        (
            {"optimum.onnxruntime", "optimum.intel.openvino"},
            True,
            None,
            (True, False, False, False, ()),
            [
                ("INFO", "optimum-onnxruntime not available"),
                ("INFO", "optimum-intel[openvino] not available"),
            ],
        ),
        (
            {"transformers", "optimum.intel.openvino"},
            True,
            ["CPUExecutionProvider"],
            (False, True, False, False, ("CPUExecutionProvider",)),
            [("ERROR", ERR), ("INFO", "optimum-intel[openvino] not available")],
        ),
        # optimum's module is there but onnxruntime does not import: silently no ONNX.
        (set(), False, None, (True, False, False, True, ()), []),
        (
            set(),
            True,
            ["CUDAExecutionProvider", "CPUExecutionProvider"],
            (True, True, True, True, ("CUDAExecutionProvider", "CPUExecutionProvider")),
            [],
        ),
    ],
)
def test_capabilities_probe(
    fresh_probe, monkeypatch, caplog, absent, ort_importable, providers, expected, messages
):
    real_find_spec = pb.find_spec
    monkeypatch.setattr(
        pb, "find_spec", lambda name: None if name in absent else real_find_spec(name)
    )
    if not ort_importable:
        monkeypatch.setitem(sys.modules, "onnxruntime", None)
    elif providers is not None:
        import onnxruntime

        monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(providers))
    caplog.set_level(logging.INFO, LOGGER)

    record = fresh_probe()
    assert dataclasses.astuple(record) == expected
    assert logged(caplog) == messages
    assert fresh_probe() is record
    assert logged(caplog) == messages


def test_capabilities_probe_errors_propagate_and_are_not_cached(fresh_probe, monkeypatch):
    real_find_spec = pb.find_spec

    def broken(name):
        if name == "transformers":
            raise ValueError("broken spec")
        return real_find_spec(name)

    def parentless(name):
        raise ModuleNotFoundError(name)

    monkeypatch.setattr(pb, "find_spec", broken)
    with pytest.raises(ValueError, match="broken spec"):
        fresh_probe()
    monkeypatch.setattr(pb, "find_spec", parentless)
    assert dataclasses.astuple(fresh_probe()) == (False, False, False, False, ())


# --- Backend and device choice -----------------------------------------------------------------

ONNX_CPU = dict(onnx_cpu=True)
ONNX_CUDA = dict(onnx_cpu=True, onnx_cuda=True)
OPENVINO = dict(openvino=True)
AUTO_CUDA = "Using ONNX Runtime backend with CUDA provider"
AUTO_ONNX = "Using ONNX Runtime backend with CPU provider for optimal NER performance"
AUTO_MPS = "Using Apple Silicon MPS backend for GPU acceleration"
AUTO_STANDARD = "Using standard transformers backend"
WANTS_ORT = (
    "ONNX backend requested but optimum-onnxruntime not available, falling back to transformers"
)
NO_CUDA = "CUDA backend requested but CUDA not available, falling back to ONNX CPU"
NO_OPENVINO = (
    "OpenVINO backend requested but optimum-intel[openvino] not available, falling back to ONNX"
)


@pytest.mark.parametrize(
    "preference, caps, cuda, mps, backend, message",
    [
        ("auto", ONNX_CUDA, True, False, "cuda", ("INFO", AUTO_CUDA)),
        ("auto", ONNX_CUDA, False, False, "onnx", ("INFO", AUTO_ONNX)),
        ("auto", OPENVINO, True, True, "mps", ("INFO", AUTO_MPS)),
        ("auto", OPENVINO, True, False, "transformers", ("INFO", AUTO_STANDARD)),
        ("onnx", {}, True, False, "transformers", ("WARNING", WANTS_ORT)),
        ("cuda", {}, True, False, "transformers", ("WARNING", WANTS_ORT)),
        ("cuda", ONNX_CPU, False, False, "onnx", ("WARNING", NO_CUDA)),
        ("cuda", ONNX_CPU, True, False, "cuda", None),
        ("openvino", ONNX_CPU, False, False, "onnx", ("WARNING", NO_OPENVINO)),
        ("openvino", {}, False, False, "transformers", ("WARNING", NO_OPENVINO)),
        ("openvino", OPENVINO, False, False, "openvino", None),
        ("mps", {}, False, False, "mps", None),
        ("ONNX", ONNX_CPU, False, False, "ONNX", None),
        (None, ONNX_CPU, False, False, None, None),
        ("tpu", ONNX_CPU, False, False, "tpu", None),
    ],
)  # fmt: skip
def test_detect_backend(
    fake_capabilities, devices, caplog, preference, caps, cuda, mps, backend, message
):
    fake_capabilities(**caps)
    devices(cuda=cuda, mps=mps)
    caplog.set_level(logging.INFO, LOGGER)

    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": preference})

    assert manager.backend == backend
    assert (manager.pipeline, manager.model) == (None, None)
    final = ("INFO", f"Backend preference = {preference}, used backend = {backend}")
    assert logged(caplog) == [message, final] if message else [final]


def test_detect_backend_defaults_to_auto_and_keeps_the_config(fake_capabilities, devices):
    fake_capabilities(onnx_cpu=True)
    config = {}
    manager = OptimumPipelineManager(config)
    assert manager.config is config
    assert manager.backend == "onnx"


@pytest.mark.parametrize(
    "backend, cuda, mps, device",
    [
        ("cuda", True, False, "cuda"),
        ("cuda", False, False, -1),
        ("onnx", True, False, "cpu"),
        ("mps", False, True, "mps"),
        ("mps", True, False, 0),
        ("transformers", True, False, 0),
        ("transformers", False, True, -1),
        ("openvino", False, False, -1),
    ],
)
def test_get_device_auto(fake_capabilities, devices, caplog, backend, cuda, mps, device):
    fake_capabilities()
    manager = OptimumPipelineManager({})
    manager.backend = backend
    devices(cuda=cuda, mps=mps)
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    assert manager._get_device() == device
    assert logged(caplog) == []


@pytest.mark.parametrize("device", ["cpu", 1, "CUDA"])
def test_get_device_explicit_logs_at_every_call(fake_capabilities, devices, caplog, device):
    fake_capabilities(onnx_cpu=True)
    manager = OptimumPipelineManager({"OPTIMUM_DEVICE": device})
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    assert manager._get_device() == device
    assert manager.get_backend_info()["device"] == device
    line = ("INFO", f"Specified device = {device}, used device = {device}")
    assert logged(caplog) == [line, line]
    assert caplog.records[-1].args == (device, device)


# --- Dispatch ----------------------------------------------------------------------------------

CREATORS = [
    "_create_cuda_pipeline",
    "_create_onnx_pipeline",
    "_create_openvino_pipeline",
    "_create_mps_pipeline",
    "_create_standard_pipeline",
]


@pytest.mark.parametrize(
    "backend, caps, cuda, mps, called, after",
    [
        ("cuda", ONNX_CUDA, True, False, ("_create_cuda_pipeline", None), "cuda"),
        # "cuda" without the CUDA provider: the plain pipeline on the automatic device.
        ("cuda", ONNX_CPU, True, False, ("_create_standard_pipeline", "cuda"), "cuda"),
        ("onnx", ONNX_CPU, False, False, ("_create_onnx_pipeline", None), "onnx"),
        ("onnx", {}, True, False, ("_create_standard_pipeline", "cpu"), "onnx"),
        ("openvino", OPENVINO, False, False, ("_create_openvino_pipeline", None), "openvino"),
        ("openvino", ONNX_CPU, False, False, ("_create_standard_pipeline", -1), "openvino"),
        ("mps", {}, False, True, ("_create_mps_pipeline", None), "mps"),
        # MPS gone: the CPU, even with a CUDA device.
        ("mps", {}, True, False, ("_create_standard_pipeline", -1), "transformers"),
        ("ONNX", ONNX_CPU, True, False, ("_create_standard_pipeline", 0), "ONNX"),
    ],
)
def test_create_pipeline_dispatch(
    fake_capabilities, devices, caplog, backend, caps, cuda, mps, called, after
):
    fake_capabilities(**caps)
    devices(cuda=cuda, mps=mps)
    manager = OptimumPipelineManager({})
    manager.backend = backend
    calls = []
    for name in CREATORS:
        manager.__dict__[name] = lambda *args, _name=name: calls.append((_name, args))
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()

    labels = ["O", "MISC"]
    assert manager.create_pipeline("path", "tok", "first", labels) is None

    name, device = called
    expected_args = ("path", "tok", "first", labels) + ((device,) if device is not None else ())
    assert calls == [(name, expected_args)]
    assert calls[0][1][3] is labels
    assert manager.backend == after
    mps_warning = (
        "WARNING",
        "MPS backend requested but MPS is unavailable, falling back to standard CPU pipeline",
    )
    assert (mps_warning in logged(caplog)) == (backend == "mps" and not mps)


@pytest.mark.parametrize("missing", ["capability", "AutoModelForTokenClassification", "pipeline"])
def test_create_pipeline_without_transformers(fake_capabilities, monkeypatch, missing):
    fake_capabilities(transformers=missing != "capability")
    if missing != "capability":
        monkeypatch.setattr(pb, missing, None)
    manager = OptimumPipelineManager({})
    manager._get_device = lambda: pytest.fail("no device is chosen without transformers")
    with pytest.raises(ImportError, match="^" + ERR.replace("(", r"\(") + "$"):
        manager.create_pipeline("path", None)
    if missing != "capability":
        with pytest.raises(ImportError, match="transformers is not installed"):
            manager._create_standard_pipeline("path", None, "simple", None, -1)
    assert (manager.pipeline, manager.model) == (None, None)


# --- The standard pipeline -----------------------------------------------------------------------


def test_standard_pipeline_end_to_end(fake_capabilities, devices, caplog, tiny_model, tokenizer):
    fake_capabilities()
    caplog.set_level(logging.INFO, LOGGER)
    manager = build({}, tiny_model, tokenizer)

    assert manager.backend == "transformers"
    assert not manager.model.training
    assert manager.get_pipeline().model is manager.model
    assert manager.get_pipeline().device.type == "cpu"
    predictions = manager.get_pipeline()(TEXT)
    assert as_rows(predictions) == [
        ("PER", "budi santoso", 0, 12),
        ("LOC", "jakarta", 23, 30),
        ("LOC", "paris", 34, 39),
        ("ORG", "acme", 44, 48),
        ("ORG", "telkom", 53, 59),
    ]
    assert predictions[0]["score"] == pytest.approx(0.7528, abs=1e-4)
    assert ("INFO", "Creating standard transformers pipeline") in logged(caplog)
    assert manager.get_backend_info() == {
        "backend": "transformers",
        "device": -1,
        "optimizations": NO_OPTIMIZATIONS,
    }


@pytest.mark.parametrize("labels", [None, [], ["O", "LOC"]])
def test_standard_pipeline_ignore_labels(fake_capabilities, tiny_model, tokenizer, labels):
    fake_capabilities()
    manager = OptimumPipelineManager({})
    manager._create_standard_pipeline(tiny_model, tokenizer, "simple", labels, -1)
    passed = manager.pipeline._postprocess_params["ignore_labels"]
    if labels:
        assert passed is labels
        assert "LOC" not in {p["entity_group"] for p in manager.pipeline(TEXT)}
    else:
        assert passed == ["O"]


def test_standard_pipeline_failure_keeps_the_previous_pipeline(
    fake_capabilities, tiny_model, tokenizer
):
    fake_capabilities()
    manager = build({}, tiny_model, tokenizer)
    before = manager.pipeline
    with pytest.raises(KeyError):
        manager.create_pipeline(tiny_model, tokenizer, aggregation_strategy="no-such-strategy")
    assert manager.pipeline is before
    assert manager.model is not before.model


def test_backend_info_reports(fake_capabilities, devices):
    fake_capabilities(onnx_cpu=True)
    manager = OptimumPipelineManager({})
    assert manager.get_backend_info() == {
        "backend": "onnx",
        "device": "cpu",
        "optimizations": {**NO_OPTIMIZATIONS, "onnx_optimization": True},
    }
    manager.backend = "mps"
    manager.pipeline = types.SimpleNamespace(model=types.SimpleNamespace(dtype=torch.float16))
    info = manager.get_backend_info()
    assert info["optimizations"] == {**NO_OPTIMIZATIONS, "fp16": True, "mps_acceleration": True}
    assert manager.get_backend_info() is not info
    assert info["optimizations"] is not manager._get_optimization_info()


# --- Accelerated pipelines -----------------------------------------------------------------------


def same_predictions(predictions, reference, tolerance=1e-5):
    assert as_rows(predictions) == as_rows(reference)
    for got, want in zip(predictions, reference, strict=True):
        assert got["score"] == pytest.approx(want["score"], abs=tolerance)


def messages(caplog):
    """Logged lines with the caught errors cut off, for comparing fallback chains."""
    return [(level, text.split(": ")[0]) for level, text in logged(caplog, logging.INFO)]


def onnx_session(manager):
    return manager.model.model


@pytest.fixture(scope="session")
def ir_model(tmp_path_factory, tiny_model, tokenizer):
    """The tiny model as OpenVINO IR, with its tokenizer, in a folder of its own."""
    # Converted by the manager, which keeps OpenVINO's telemetry quiet.
    folder = tmp_path_factory.mktemp("tiny-ir")
    build({"OPTIMUM_BACKEND": "openvino"}, tiny_model, tokenizer).model.save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    return str(folder)


def full_precision(manager):
    """Recompiles an OpenVINO model in f32: many CPUs run it in bf16 by default."""
    manager.model.ov_config["INFERENCE_PRECISION_HINT"] = "f32"
    manager.model.request = None
    manager.model.compile()


def test_onnx_cpu_pipeline_matches_pytorch(caplog, tiny_model, tokenizer, reference):
    caplog.set_level(logging.INFO, LOGGER)
    config = {"OPTIMUM_BACKEND": "onnx", "ONNX_INTRA_OP_THREADS": 2, "ONNX_INTER_OP_THREADS": 1}
    manager = build(config, tiny_model, tokenizer)

    assert manager.backend == "onnx"
    assert type(manager.model).__name__ == "ORTModelForTokenClassification"
    assert onnx_session(manager).get_providers() == ["CPUExecutionProvider"]
    options = onnx_session(manager).get_session_options()
    assert (options.intra_op_num_threads, options.inter_op_num_threads) == (2, 1)
    same_predictions(manager.get_pipeline()(TEXT), reference)
    assert messages(caplog) == [
        ("INFO", "Backend preference = onnx, used backend = onnx"),
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "ONNX intra_op_num_threads set to 2"),
        ("INFO", "ONNX inter_op_num_threads set to 1"),
        ("INFO", "Successfully created ONNX pipeline with CPU provider"),
    ]
    assert manager.get_backend_info() == {
        "backend": "onnx",
        "device": "cpu",
        "optimizations": {**NO_OPTIMIZATIONS, "onnx_optimization": True},
    }


def test_cuda_provider_unavailable_falls_back_to_cpu_provider(
    fake_capabilities, devices, caplog, tiny_model, tokenizer, reference
):
    # PyTorch and the probe are told there is a GPU; onnxruntime itself has no CUDA provider.
    fake_capabilities(onnx_cpu=True, onnx_cuda=True, openvino=True)
    devices(cuda=True)
    caplog.set_level(logging.INFO, LOGGER)
    manager = build({}, tiny_model, tokenizer)

    assert manager.backend == "onnx"
    assert onnx_session(manager).get_providers() == ["CPUExecutionProvider"]
    same_predictions(manager.get_pipeline()(TEXT), reference)
    failure = [r for r in caplog.records if r.msg.startswith("ONNX CUDA pipeline creation failed")]
    assert [r.msg for r in failure] == [
        "ONNX CUDA pipeline creation failed: %s, trying CPU provider"
    ]
    assert "CUDAExecutionProvider" in str(failure[0].args[0])
    assert messages(caplog)[2:] == [
        ("INFO", "Creating ONNX Runtime pipeline with CUDA provider"),
        ("INFO", "ONNX CUDA pipeline creation failed"),
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "Successfully created ONNX pipeline with CPU provider"),
    ]


@pytest.mark.parametrize(
    "intra, inter, expected, lines",
    [
        (4, 0, (4, 0), ["ONNX intra_op_num_threads set to 4"]),
        (None, False, (0, 0), []),
        ("", -3, (0, 0), []),
        ("2", 2.9, (2, 2), ["ONNX intra_op_num_threads set to 2",
                            "ONNX inter_op_num_threads set to 2"]),
        (True, None, (1, 0), ["ONNX intra_op_num_threads set to 1"]),
    ],
)  # fmt: skip
def test_session_options(fake_capabilities, caplog, intra, inter, expected, lines):
    fake_capabilities()
    manager = OptimumPipelineManager(
        {"ONNX_INTRA_OP_THREADS": intra, "ONNX_INTER_OP_THREADS": inter}
    )
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    options = manager._create_session_options()
    assert (options.intra_op_num_threads, options.inter_op_num_threads) == expected
    assert logged(caplog) == [("INFO", line) for line in lines]


def test_session_options_without_onnxruntime(fake_capabilities, monkeypatch, caplog, tiny_model):
    fake_capabilities(onnx_cpu=True)
    manager = OptimumPipelineManager({"ONNX_INTRA_OP_THREADS": 2})
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    caplog.set_level(logging.INFO, LOGGER)
    assert manager._create_session_options() is None
    assert logged(caplog)[-1] == (
        "WARNING",
        "onnxruntime not available; skipping SessionOptions configuration.",
    )


@pytest.mark.parametrize("creator", ["_create_onnx_pipeline", "_create_cuda_pipeline"])
def test_bad_thread_count_falls_back_to_standard(
    fake_capabilities, caplog, tiny_model, tokenizer, reference, creator
):
    fake_capabilities(onnx_cpu=True)
    manager = OptimumPipelineManager({"ONNX_INTRA_OP_THREADS": "four"})
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    getattr(manager, creator)(tiny_model, tokenizer, "simple", None)

    assert manager.backend == "transformers"
    assert type(manager.model).__name__ == "BertForTokenClassification"
    same_predictions(manager.get_pipeline()(TEXT), reference)
    cpu_chain = [
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "ONNX CPU pipeline creation failed"),
        ("WARNING", "Failed to create ONNX pipeline"),
        ("INFO", "Creating standard transformers pipeline"),
    ]
    cuda_start = [
        ("INFO", "Creating ONNX Runtime pipeline with CUDA provider"),
        ("INFO", "ONNX CUDA pipeline creation failed"),
    ]
    assert messages(caplog) == (cuda_start if "cuda" in creator else []) + cpu_chain
    warning = [r for r in caplog.records if r.levelname == "WARNING" and r.name == LOGGER]
    assert warning[0].msg == "Failed to create ONNX pipeline: %s, falling back to standard"
    assert isinstance(warning[0].args[0], ValueError)


@pytest.mark.parametrize(
    "creator, chain",
    [
        ("_create_onnx_pipeline", []),
        ("_create_cuda_pipeline", ["CUDA", "CUDA failed"]),
        ("_create_openvino_pipeline", ["OpenVINO", "OpenVINO failed"]),
        ("_create_mps_pipeline", ["MPS", "MPS failed"]),
    ],
)
def test_failed_fallback_is_not_run_twice(
    fake_capabilities, devices, caplog, tmp_path, tiny_model, tokenizer, creator, chain
):
    # A configuration without weights: no backend can load it, so every chain ends in the
    # standard pipeline, whose error must reach the caller after one attempt.
    shutil.copy(os.path.join(tiny_model, "config.json"), tmp_path)
    fake_capabilities(onnx_cpu=True, openvino=True)
    manager = OptimumPipelineManager({})
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    with pytest.raises(OSError, match="model.safetensors"):
        getattr(manager, creator)(str(tmp_path), tokenizer, "simple", None)

    names = {
        "CUDA": ("INFO", "Creating ONNX Runtime pipeline with CUDA provider"),
        "CUDA failed": ("INFO", "ONNX CUDA pipeline creation failed"),
        "OpenVINO": ("INFO", "Creating OpenVINO pipeline"),
        "OpenVINO failed": ("WARNING", "Failed to create OpenVINO pipeline"),
        "MPS": ("INFO", "Creating Apple Silicon MPS pipeline"),
        "MPS failed": ("WARNING", "Failed to create MPS pipeline"),
    }
    onnx_chain = [
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "ONNX CPU pipeline creation failed"),
        ("WARNING", "Failed to create ONNX pipeline"),
    ]
    expected = [names[step] for step in chain]
    expected += [] if creator == "_create_mps_pipeline" else onnx_chain
    expected += [("INFO", "Creating standard transformers pipeline")]
    assert messages(caplog) == expected
    assert manager.backend == "transformers"
    assert manager.pipeline is None


def test_openvino_pipeline_on_ir_matches_pytorch(caplog, ir_model, tokenizer, reference):
    caplog.set_level(logging.INFO, LOGGER)
    manager = build({"OPTIMUM_BACKEND": "openvino"}, ir_model, tokenizer)

    assert manager.backend == "openvino"
    assert type(manager.model).__name__ == "OVModelForTokenClassification"
    assert manager.model.request is not None
    full_precision(manager)
    same_predictions(manager.get_pipeline()(TEXT), reference)
    assert messages(caplog)[1:] == [
        ("INFO", "Creating OpenVINO pipeline"),
        ("INFO", "OpenVINO model compiled with config"),
        ("INFO", "Successfully created OpenVINO pipeline"),
    ]
    assert manager.get_backend_info() == {
        "backend": "openvino",
        "device": -1,
        "optimizations": NO_OPTIMIZATIONS,
    }


@pytest.mark.parametrize(
    "settings, ov_config",
    [
        ({}, {"PERFORMANCE_HINT": "THROUGHPUT", "NUM_STREAMS": "AUTO"}),
        (
            {"OPENVINO_PERFORMANCE_HINT": "LATENCY", "OPENVINO_NUM_STREAMS": 2,
             "OPENVINO_INFERENCE_NUM_THREADS": 8},
            {"PERFORMANCE_HINT": "LATENCY", "NUM_STREAMS": "2", "INFERENCE_NUM_THREADS": "8"},
        ),
        ({"OPENVINO_INFERENCE_NUM_THREADS": 0},
         {"PERFORMANCE_HINT": "THROUGHPUT", "NUM_STREAMS": "AUTO"}),
    ],
)  # fmt: skip
def test_openvino_config(caplog, ir_model, tokenizer, settings, ov_config):
    caplog.set_level(logging.INFO, LOGGER)
    manager = build({"OPTIMUM_BACKEND": "openvino", **settings}, ir_model, tokenizer)
    assert manager.backend == "openvino"
    compiled = [r for r in caplog.records if r.msg == "OpenVINO model compiled with config: %s"]
    # logging unwraps a lone mapping argument
    assert [r.args for r in compiled] == [ov_config]
    assert list(compiled[0].args) == list(ov_config)
    threads = [
        r.args for r in caplog.records if r.msg == "OpenVINO INFERENCE_NUM_THREADS set to %s"
    ]
    assert threads == ([(8,)] if "INFERENCE_NUM_THREADS" in ov_config else [])
    for key, value in ov_config.items():
        assert manager.model.ov_config[key] == value


def test_openvino_failure_falls_back_to_onnx(caplog, tiny_model, tokenizer, reference):
    caplog.set_level(logging.INFO, LOGGER)
    config = {"OPTIMUM_BACKEND": "openvino", "OPENVINO_INFERENCE_NUM_THREADS": "eight"}
    manager = build(config, tiny_model, tokenizer)
    assert manager.backend == "onnx"
    assert type(manager.model).__name__ == "ORTModelForTokenClassification"
    same_predictions(manager.get_pipeline()(TEXT), reference)
    assert messages(caplog)[1:] == [
        ("INFO", "Creating OpenVINO pipeline"),
        ("WARNING", "Failed to create OpenVINO pipeline"),
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "Successfully created ONNX pipeline with CPU provider"),
    ]


def test_mps_pipeline_without_mps_runs_half_precision_on_cpu(
    fake_capabilities, devices, caplog, tiny_model, tokenizer, reference
):
    fake_capabilities()
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "mps"})
    caplog.set_level(logging.INFO, LOGGER)
    caplog.clear()
    manager._create_mps_pipeline(tiny_model, tokenizer, "simple", None)

    assert manager.backend == "mps"
    assert manager.model.dtype == torch.float16 and not manager.model.training
    assert manager.get_pipeline().device.type == "cpu"
    same_predictions(manager.get_pipeline()(TEXT), reference, tolerance=1e-2)
    assert logged(caplog) == [
        ("INFO", "Creating Apple Silicon MPS pipeline"),
        (
            "WARNING",
            "MPS backend selected but MPS is unavailable; falling back to CPU device for pipeline",
        ),
        ("INFO", "Successfully created MPS pipeline for Apple Silicon"),
    ]
    assert manager._get_optimization_info() == {
        **NO_OPTIMIZATIONS,
        "fp16": True,
        "mps_acceleration": True,
    }


def test_mps_pipeline_that_cannot_move_falls_back_to_standard(
    fake_capabilities, devices, caplog, tiny_model, tokenizer, reference
):
    # PyTorch is told MPS is there; moving the model to it fails on this machine.
    fake_capabilities()
    devices(mps=True)
    caplog.set_level(logging.INFO, LOGGER)
    manager = build({}, tiny_model, tokenizer)

    assert manager.backend == "transformers"
    assert manager.model.dtype == torch.float32
    same_predictions(manager.get_pipeline()(TEXT), reference)
    assert messages(caplog)[2:] == [
        ("INFO", "Creating Apple Silicon MPS pipeline"),
        ("WARNING", "Failed to create MPS pipeline"),
        ("INFO", "Creating standard transformers pipeline"),
    ]


# --- In a fresh interpreter ----------------------------------------------------------------------

LOG_TO_STDOUT = """
import logging, sys
handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
logging.getLogger("mivo_privacy.pii_detector.recognizer.pipeline_backends").addHandler(handler)
logging.getLogger("mivo_privacy.pii_detector.recognizer.pipeline_backends").setLevel("INFO")
"""


def test_backends_send_no_telemetry_and_load_offline(run_python, monkeypatch, tmp_path, tiny_model):
    # A caller who has set none of the opt-outs, and says CI=false for other tools of theirs.
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("CI", "false")
    monkeypatch.delenv("ORT_DISABLE_TELEMETRY", raising=False)
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    monkeypatch.setenv("TRANSFORMERS_OFFLINE", "1")
    result = run_python(
        f"""
        import json, os
        from transformers import AutoTokenizer
        from mivo_privacy.pii_detector.recognizer.pipeline_backends import OptimumPipelineManager

        model = {tiny_model!r}
        tokenizer = AutoTokenizer.from_pretrained(model)

        def run(backend):
            manager = OptimumPipelineManager({{"OPTIMUM_BACKEND": backend.split("-")[0]}})
            if backend == "cuda-creator":
                manager._create_cuda_pipeline(model, tokenizer, "simple", None)
            else:
                manager.create_pipeline(model, tokenizer)
            words = [p["word"] for p in manager.get_pipeline()("budi santoso in jakarta")]
            return [manager.backend, words]

        report = {{"ran": {{b: run(b) for b in ("onnx", "openvino", "cuda-creator")}}}}
        report["environment"] = {{k: os.environ.get(k) for k in ("CI", "ORT_DISABLE_TELEMETRY")}}
        home = os.path.expanduser("~")
        report["files"] = [p for p in (".cache/Microsoft", "intel") if os.path.exists(
            os.path.join(home, p))]

        # Now the caller agrees to OpenVINO's telemetry for their own tools: our conversion
        # still sends nothing, and their consent is theirs again afterwards.
        import openvino_telemetry
        from openvino.tools.ovc.telemetry_utils import init_telemetry_class
        from openvino_telemetry.utils.sender import TelemetrySender
        sent = []
        TelemetrySender.send = lambda self, backend, message: sent.append(message)
        caller = init_telemetry_class("G-0", "caller", "1", "ga4", False, True)
        caller.send_event("caller", "before", "ours")
        report["caller"] = [caller.consent, len(sent)]
        report["caller"] += [run("openvino")[0], len(sent), openvino_telemetry.Telemetry().consent]
        print(json.dumps(report))
        """,
        timeout=180,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    words = ["budi santoso", "jakarta"]
    assert report["ran"] == {
        "onnx": ["onnx", words],
        "openvino": ["openvino", words],
        "cuda-creator": ["onnx", words],
    }
    assert report["environment"] == {"CI": "false", "ORT_DISABLE_TELEMETRY": None}
    assert report["files"] == []
    assert report["caller"] == [True, 1, "openvino", 1, True]


def test_without_optimum_every_chain_ends_in_pytorch(run_python, tiny_model):
    result = run_python(
        LOG_TO_STDOUT
        + textwrap.dedent(f"""
        import sys
        sys.modules["optimum.onnxruntime"] = None
        sys.modules["optimum.intel.openvino"] = None
        from transformers import AutoTokenizer
        from mivo_privacy.pii_detector.recognizer import pipeline_backends as pb

        print(pb.get_backend_capabilities())
        tokenizer = AutoTokenizer.from_pretrained({tiny_model!r})
        manager = pb.OptimumPipelineManager({{"OPTIMUM_BACKEND": "openvino"}})
        manager._create_openvino_pipeline({tiny_model!r}, tokenizer, "simple", None)
        print(manager.backend, [p["word"] for p in manager.get_pipeline()("siti in paris")])
        pb.OptimumPipelineManager({{}})
        """)
    )
    assert result.returncode == 0, result.stderr
    lines = [line.split(": ")[0] for line in result.stdout.strip().splitlines()]
    assert lines == [
        "INFO optimum-onnxruntime not available",
        "INFO optimum-intel[openvino] not available",
        "BackendCapabilities(transformers=True, onnx_cpu=False, onnx_cuda=False, openvino=False,"
        " available_providers=())",
        "WARNING " + NO_OPENVINO,
        "INFO Backend preference = openvino, used backend = transformers",
        "INFO Creating OpenVINO pipeline",
        "WARNING optimum-intel[openvino] not available; falling back to ONNX",
        "INFO Creating ONNX Runtime pipeline with CPU provider",
        "WARNING optimum-onnxruntime not available; falling back to standard",
        "INFO Creating standard transformers pipeline",
        "transformers ['siti', 'paris']",
        "INFO " + AUTO_STANDARD,
        "INFO Backend preference = auto, used backend = transformers",
    ]


def test_without_transformers(run_python):
    result = run_python(
        LOG_TO_STDOUT
        + textwrap.dedent("""
        import sys
        sys.modules["transformers"] = None
        from mivo_privacy.pii_detector.recognizer import pipeline_backends as pb

        assert pb.AutoModelForTokenClassification is None and pb.pipeline is None
        manager = pb.OptimumPipelineManager({"OPTIMUM_BACKEND": "transformers"})
        pb.OptimumPipelineManager({"OPTIMUM_BACKEND": "transformers"})
        print(manager.get_backend_info()["backend"], manager.get_pipeline())
        try:
            manager.create_pipeline("some/model", None)
        except ImportError as error:
            print("ImportError", error)
        """)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines() == [
        "ERROR " + ERR,
        # optimum's Intel extension cannot live without transformers either
        "INFO optimum-intel[openvino] not available",
        "INFO Backend preference = transformers, used backend = transformers",
        "INFO Backend preference = transformers, used backend = transformers",
        "transformers None",
        "ImportError " + ERR,
    ]


def test_concurrent_loads_keep_telemetry_off_and_then_restore_the_environment(monkeypatch):
    monkeypatch.setenv("CI", "false")
    monkeypatch.delenv("ORT_DISABLE_TELEMETRY", raising=False)
    real_find_spec = pb.find_spec
    seen = []

    def find_spec(name):
        # What an import at this point would see; the pause lets the other threads run.
        seen.append((os.environ.get("CI"), os.environ.get("ORT_DISABLE_TELEMETRY")))
        time.sleep(0.001)
        return real_find_spec(name)

    monkeypatch.setattr(pb, "find_spec", find_spec)
    probe = pb.get_backend_capabilities.__wrapped__

    def load():
        for _ in range(10):
            probe()

    threads = [threading.Thread(target=load) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == [("true", "1")] * 180
    assert (os.environ.get("CI"), os.environ.get("ORT_DISABLE_TELEMETRY")) == ("false", None)


def test_ctrl_c_right_after_the_first_opt_out_leaves_the_callers_environment(monkeypatch):
    # The signal comes as the first opt-out is written: it is handled once both are written,
    # and the caller's values must be back all the same.
    monkeypatch.setenv("CI", "false")
    monkeypatch.delenv("ORT_DISABLE_TELEMETRY", raising=False)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    environment = type(os.environ)

    class Interrupting(environment):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            if key == "ORT_DISABLE_TELEMETRY":
                signal.raise_signal(signal.SIGINT)

    os.environ.__class__ = Interrupting
    try:
        with pytest.raises(KeyboardInterrupt):
            pb.get_backend_capabilities.__wrapped__()
    finally:
        os.environ.__class__ = environment
        signal.signal(signal.SIGINT, previous)
    assert (os.environ.get("CI"), os.environ.get("ORT_DISABLE_TELEMETRY")) == ("false", None)


def test_concurrent_create_pipeline_calls_take_turns(
    build_tiny_model, reference, torch_module_state
):
    # Managers used directly, each building its own model at the same moment.
    paths = [build_tiny_model() for _ in range(6)]
    tokenizers = [AutoTokenizer.from_pretrained(path) for path in paths]
    managers = [OptimumPipelineManager({"OPTIMUM_BACKEND": "transformers"}) for _ in paths]
    barrier = threading.Barrier(len(paths))
    errors = []

    def create(manager, path, tokenizer):
        barrier.wait()
        try:
            manager.create_pipeline(path, tokenizer)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [
        threading.Thread(target=create, args=job)
        for job in zip(managers, paths, tokenizers, strict=True)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert (torch.nn.Module.register_parameter, torch.nn.Module.register_buffer) == (
        torch_module_state
    )
    for manager in managers:
        assert as_rows(manager.get_pipeline()(TEXT)) == as_rows(reference)


def test_loads_hold_the_one_model_load_lock(fake_capabilities, tiny_model, tokenizer):
    fake_capabilities()
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "transformers"})
    done = threading.Event()
    worker = threading.Thread(
        target=lambda: (manager.create_pipeline(tiny_model, tokenizer), done.set())
    )
    with pb._model_load_lock:
        worker.start()
        assert not done.wait(0.5)
    worker.join()
    assert done.is_set() and manager.get_pipeline() is not None
