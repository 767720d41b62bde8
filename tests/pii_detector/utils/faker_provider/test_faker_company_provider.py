import random
import re

import pytest
from faker import Faker

from mivo_privacy.pii_detector.utils import faker_provider
from mivo_privacy.pii_detector.utils.faker_provider import CompanyProvider
from mivo_privacy.pii_detector.utils.faker_provider import faker_company_provider as module


@pytest.fixture
def fake():
    generator = Faker()
    generator.add_provider(CompanyProvider)
    return generator


def test_faker_company_provider_shape():
    # The package exports both providers, each from its own module.
    assert faker_provider.__all__ == ["CompanyProvider", "KTPProvider"]
    assert CompanyProvider.__module__ == module.__name__
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "random",
        "BaseProvider",
        "CompanyProvider",
    ]


def test_faker_company_provider_forms(fake):
    seen = set()
    for _ in range(300):
        value = fake.custom_company()
        form = re.fullmatch(r"(PT|CV) (.+?)( Tbk)?", value)
        assert form and not (form[1] == "CV" and form[3])
        seen.add((form[1], bool(form[3])))
    assert seen == {("PT", False), ("CV", False), ("PT", True)}


def test_faker_company_provider_form_comes_from_the_process_wide_generator(fake):
    def forms(seed):
        random.seed(seed)
        fake.seed_instance(1)
        return [fake.custom_company().split()[0] for _ in range(12)]

    assert forms(3) == forms(3)
    fake.seed_instance(1)
    first = [fake.custom_company() for _ in range(12)]
    fake.seed_instance(1)
    # The names follow Faker's seed; the forms do not.
    again = [fake.custom_company() for _ in range(12)]
    assert first != again
    assert [v.removeprefix("PT ").removeprefix("CV ").removesuffix(" Tbk") for v in first] == [
        v.removeprefix("PT ").removeprefix("CV ").removesuffix(" Tbk") for v in again
    ]
