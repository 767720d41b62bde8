import random
import re

import pytest
from faker import Faker

from mivo_privacy.pii_detector.utils.faker_provider import KTPProvider
from mivo_privacy.pii_detector.utils.faker_provider import faker_ktp_provider as module


@pytest.fixture
def fake():
    generator = Faker()
    generator.add_provider(KTPProvider)
    return generator


def test_faker_ktp_provider_shape():
    assert KTPProvider.__module__ == module.__name__
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "random",
        "BaseProvider",
        "KTPProvider",
    ]


@pytest.mark.parametrize(
    "gender, days",
    [
        ((), range(1, 32)),
        (("male",), range(1, 32)),
        (("female",), range(41, 72)),
        (("Male",), range(41, 72)),
        (("MALE",), range(41, 72)),
        (("",), range(41, 72)),
        ((None,), range(41, 72)),
    ],
)
def test_faker_ktp_provider_layout(fake, gender, days):
    for _ in range(200):
        value = fake.ktp(*gender)
        assert re.fullmatch(r"[1-9]\d{15}", value)
        assert int(value[6:8]) in days and 1 <= int(value[8:10]) <= 12
        assert value[12:] != "0000"


def test_faker_ktp_provider_draws_without_a_date_check(monkeypatch):
    draws = iter([100000, 31, 2, 0, 1])
    monkeypatch.setattr(module.random, "randint", lambda a, b: next(draws))
    assert KTPProvider(Faker()).ktp() == "1000003102000001"


def test_faker_ktp_provider_digits_come_from_the_process_wide_generator(fake):
    def numbers(seed):
        random.seed(seed)
        fake.seed_instance(1)
        return [fake.ktp() for _ in range(3)]

    assert numbers(3) == numbers(3)
    fake.seed_instance(1)
    first = [fake.ktp() for _ in range(5)]
    fake.seed_instance(1)
    assert [fake.ktp() for _ in range(5)] != first
