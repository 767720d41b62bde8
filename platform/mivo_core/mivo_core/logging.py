import logging


class LoggerManager:
    """Hands out the standard library's named loggers."""

    def get_logger(self, name: str) -> logging.Logger:
        return logging.getLogger(name)
