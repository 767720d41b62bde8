"""What `load_transformer` says about a model path that cannot be a model: neither a folder nor
a model id of the hub. Anything else reaches transformers, which decides."""

import pytest
from huggingface_hub.utils import HFValidationError

from mivo_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

NEITHER = "is neither an existing folder nor a model id"


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})


@pytest.mark.parametrize(
    "path",
    [
        "{tmp}/models/my-ner-model",  # a folder that does not exist
        "./my-ner-model",  # relative, and not there either
        "my ner model!",  # not an id's characters
        "{tmp}/model.safetensors",  # a file, not the folder that holds it
    ],
)
def test_transformers_recognizer_names_a_path_that_is_no_model(tmp_path, path):
    (tmp_path / "model.safetensors").write_bytes(b"")
    path = path.format(tmp=tmp_path)
    recognizer = TransformersRecognizer(model_path=path)
    with pytest.raises(OSError) as raised:
        recognizer.load_transformer(OPTIMUM_BACKEND="transformers")
    assert str(raised.value).startswith(f"The model path '{path}' {NEITHER}")
    assert "save_pretrained" in str(raised.value)
    # The hub's own reason stays at hand, as the cause.
    assert isinstance(raised.value.__cause__, HFValidationError)
    assert recognizer.tokenizer is None and recognizer.is_loaded is False
    assert TransformersRecognizer._MODEL_CACHE == {}


@pytest.mark.parametrize("kind", ["model-id", "empty-folder"])
def test_transformers_recognizer_leaves_other_paths_to_transformers(tmp_path, kind):
    # A well-formed id goes to the hub, here offline (OSError); a folder that exists is read as
    # it is (an empty one: ValueError, no model type).
    path = "some-org/some-ner-model" if kind == "model-id" else str(tmp_path)
    recognizer = TransformersRecognizer(model_path=path)
    with pytest.raises(OSError if kind == "model-id" else ValueError) as raised:
        recognizer.load_transformer(OPTIMUM_BACKEND="transformers")
    assert NEITHER not in str(raised.value)
    assert recognizer.is_loaded is False
