# Older releases of the framework export the manager from here.
from mivo_core.logging import LoggerManager

__all__ = ["LoggerManager"]
