"""The inference-backend manager on the real backends of this machine (PyTorch, ONNX Runtime and
OpenVINO on the CPU) with the tiny model; CUDA and Apple MPS are faked where PyTorch and the
capability probe detect them."""

from __future__ import annotations

import dataclasses
import logging
import sys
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
