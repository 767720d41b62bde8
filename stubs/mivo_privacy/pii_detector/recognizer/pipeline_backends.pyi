"""Inference backends for the transformer recognizer: ONNX Runtime (CPU or CUDA), OpenVINO,
Apple MPS, or the standard transformers pipeline on PyTorch."""

from dataclasses import dataclass
from typing import Any

# The model libraries' objects (pipeline, tokenizer, model, session options) are typed Any
# here, so that checking a caller does not make the checker load transformers and torch.

BACKEND_AUTO: str
BACKEND_MPS: str
BACKEND_TRANSFORMERS: str
BACKEND_ONNX: str
BACKEND_CUDA: str
BACKEND_OPENVINO: str
DEVICE_AUTO: str
DEVICE_MPS: str
DEVICE_CUDA: str
DEVICE_CPU: str
ERR_TRANSFORMERS_NOT_INSTALLED: str

@dataclass(frozen=True)
class BackendCapabilities:
    transformers: bool
    onnx_cpu: bool
    onnx_cuda: bool
    openvino: bool
    available_providers: tuple[str, ...]

def get_backend_capabilities() -> BackendCapabilities: ...

class OptimumPipelineManager:
    config: dict[str, Any]
    backend: str
    pipeline: Any
    model: Any
    def __init__(self, config: dict[str, Any]) -> None: ...
    def create_pipeline(
        self,
        model_path: str,
        tokenizer: Any,
        aggregation_strategy: str = "simple",
        ignore_labels: list[str] | None = None,
    ) -> None: ...
    def get_pipeline(self) -> Any: ...
    def get_backend_info(self) -> dict[str, Any]: ...
