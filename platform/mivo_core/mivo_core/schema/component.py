ENTRYPOINT_ATTRIBUTE = "__mivo_entrypoint__"


def main(func):
    """Mark ``func`` as the component's entry point and return it unchanged.

    Returning the very object keeps a coroutine function a coroutine function, and setting an
    attribute works on any function-like callable that has a writable ``__dict__``.
    """
    setattr(func, ENTRYPOINT_ATTRIBUTE, True)
    return func
