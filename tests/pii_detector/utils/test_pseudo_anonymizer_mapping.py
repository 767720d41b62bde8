import re
from pathlib import Path

import pytest
from faker import Faker

from mivo_privacy.pii_detector.utils import pseudo_anonymizer_mapping as module
from mivo_privacy.pii_detector.utils.faker_provider import CompanyProvider, KTPProvider
from mivo_privacy.pii_detector.utils.pseudo_anonymizer_mapping import get_pseudoanonymizer_mapping

# Entity type and the shape of its values, in the table's order; None: whatever Faker makes.
SHAPES = {
    "PERSON": None,
    "EMAIL_ADDRESS": r"\S+@\S+",
    "PHONE_NUMBER": None,
    "IBAN_CODE": None,
    "CREDIT_CARD": r"\d+",
    "CRYPTO": r"bc1[a-z0-9]{26}",
    "IP_ADDRESS": r"(\d{1,3}\.){3}\d{1,3}",
    "LOCATION": None,
    "DATE_TIME": r"\d{4}-\d\d-\d\d",
    "NRP": r"[1-9]\d{7}",
    "MEDICAL_LICENSE": r"[A-Z]{2}\d{6}",
    "URL": r"https?://\S+",
    "NIK": r"[1-9]\d{15}",
    "ID_NPWP": r"\d\d\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}",
    "ORGANIZATION": r"(PT|CV) .+",
    "ID_KTP": r"\d{6}(0[1-9]|[12]\d|3[01])\d{8}",
    "EMPLOYEE_ID": r"[1-9]\d{7}",
    "US_BANK_NUMBER": None,
    "US_DRIVER_LICENSE": r"[1-9]\d{8}",
    "US_ITIN": r"9\d\d-7\d-\d{4}",
    "US_PASSPORT": r"\d{5}[A-Z]{2}",
    "US_SSN": r"\d{3}-\d\d-\d{4}",
    "UK_NHS": r"[1-9]\d{9}",
    "ES_NIF": r"\d{8}[A-Z]",
    "IT_FISCAL_CODE": r"[A-Z]{6}\d\d[A-Z]\d\d[A-Z]\d{3}[A-Z]",
    "IT_DRIVER_LICENSE": r"[A-Z]A\d{7}[A-Z]",
    "IT_VAT_CODE": r"IT[A-Za-z]{11}",
    "IT_PASSPORT": r"[1-9]\d{8}",
    "IT_IDENTITY_CARD": r"[1-9]\d{6}",
    "SG_NRIC_FIN": r"[A-Z]{4}\d{4}[A-Z]",
    "AU_ABN": r"[1-9]\d{10}",
    "AU_ACN": r"[1-9]\d{8}",
    "AU_TFN": r"[1-9]\d{8}",
    "AU_MEDICARE": r"[1-9]\d{9}",
}


def test_pseudo_anonymizer_mapping_module_shape():
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "string",
        "Callable",
        "Faker",
        "CompanyProvider",
        "KTPProvider",
        "get_pseudoanonymizer_mapping",
    ]
    assert list(get_pseudoanonymizer_mapping()) == list(SHAPES)
    table = get_pseudoanonymizer_mapping(None)
    assert len(table) == 34 and table["NIK"] is not table["ID_KTP"]
    assert get_pseudoanonymizer_mapping(1) is not get_pseudoanonymizer_mapping(1)


@pytest.mark.parametrize("entity_type", list(SHAPES))
def test_pseudo_anonymizer_mapping_value_shapes(entity_type):
    generate = get_pseudoanonymizer_mapping(11)[entity_type]
    for _ in range(40):
        value = generate("ignored")
        assert isinstance(value, str) and value
        if SHAPES[entity_type]:
            assert re.fullmatch(SHAPES[entity_type], value), value
    with pytest.raises(TypeError):
        generate()


def test_pseudo_anonymizer_mapping_seeded_sequences():
    a, b = get_pseudoanonymizer_mapping(42), get_pseudoanonymizer_mapping(42)
    assert a["PERSON"]("Budi") == b["PERSON"](None)
    # One random state per table: the order of calls across entity types matters.
    c, d = get_pseudoanonymizer_mapping(42), get_pseudoanonymizer_mapping(42)
    first = (c["PERSON"](1), c["EMAIL_ADDRESS"](1))
    second = (d["EMAIL_ADDRESS"](1), d["PERSON"](1))
    e = get_pseudoanonymizer_mapping(42)
    assert first[1] != second[0]
    assert (e["PERSON"](1), e["EMAIL_ADDRESS"](1)) == first


def test_pseudo_anonymizer_mapping_builds_its_faker_in_order(monkeypatch):
    calls = []

    class RecordingFaker(Faker):
        def add_provider(self, provider):
            calls.append(("add_provider", provider))
            return self.__getattr__("add_provider")(provider)  # the proxy delegates

        def seed_instance(self, seed=None):
            calls.append(("seed_instance", seed))
            return super().seed_instance(seed)

    monkeypatch.setattr(module, "Faker", RecordingFaker)
    table = get_pseudoanonymizer_mapping(seed=5)
    assert calls == [
        ("add_provider", CompanyProvider),
        ("add_provider", KTPProvider),
        ("seed_instance", 5),
    ]
    assert re.fullmatch(r"\d{16}", table["ID_KTP"](None))


def test_pseudo_anonymizer_mapping_fork_while_another_thread_makes_the_first_faker(run_python):
    # Faker imports its providers' modules when the process's first instance is made; a fork
    # while another thread was inside one of those imports gave a child whose own first instance
    # waited for good on the import's lock. The fork waits for the instance instead. Run in a
    # fresh interpreter, where no provider is imported yet.
    result = run_python(
        f"""
        import sys, threading, time
        sys.path.insert(0, {str(Path(__file__).parents[2])!r})
        from forking import in_forked_child
        from mivo_privacy.pii_detector.utils.pseudo_anonymizer_mapping import (
            get_pseudoanonymizer_mapping,
        )

        inside, go_on = threading.Event(), threading.Event()


        class StopInProviderImport:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("faker.providers.") and not inside.is_set():
                    inside.set()
                    go_on.wait(30)
                return None


        def first_name():
            return get_pseudoanonymizer_mapping(7)["PERSON"]("")


        sys.meta_path.insert(0, StopInProviderImport())
        maker = threading.Thread(target=first_name)
        maker.start()
        assert inside.wait(30)
        threading.Timer(0.5, go_on.set).start()
        started = time.monotonic()
        in_child = in_forked_child(first_name, timeout=20)
        waited = time.monotonic() - started
        maker.join()
        print(in_child == first_name(), waited >= 0.4)
        """,
        timeout=120,
    )
    assert result.stdout.splitlines() == ["True True"], result.stderr[-3000:]
