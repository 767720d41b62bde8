import pytest


@pytest.fixture
def testing():
    import mivo_privacy._testing

    return mivo_privacy._testing
