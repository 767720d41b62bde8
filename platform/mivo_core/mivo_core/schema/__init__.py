class Component:
    """Base class of framework components.

    A plain class, so it sits next to ``abc.ABC`` in a class's bases without a metaclass
    conflict, and subclasses need not call its initializer.
    """
