import json

import pytest

import mivo_privacy.pii_detector.recognizer as package

PACKAGE = "mivo_privacy.pii_detector.recognizer"
SIXTEEN = [
    "CorvaneEmployeeIdRecognizer",
    "KTPRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "MoneyRecognizer",
    "FamilyCardNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "FacebookAccountRecognizer",
    "LinkedinAccountRecognizer",
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "CorvaneNerApiRemoteRecognizer",
    "CorvaneNerApiRemoteRecognizerAsync",
    "ProsaRemoteRecognizer",
    "CreditCardRecognizer",
]
TRANSFORMERS_TEXT = (
    "Transformers is not installed, make sure to add extra dependencies for 'transformers'"
)
FLAIR_TEXT = "Flair is not installed, make sure to add extra dependencies for 'flair'"

# Stand-ins for the optional model modules, placed in sys.modules before the package imports:
# None makes their import fail as a missing library does.
SETUP = {
    "present": """
        m = types.ModuleType(PKG + ".transformers_recognizer")
        m.TRANSFORMERS_AVAILABLE = True
        class TransformersRecognizer: pass
        m.TransformersRecognizer = TransformersRecognizer
        sys.modules[m.__name__] = m
    """,
    "flag false": """
        m = types.ModuleType(PKG + ".transformers_recognizer")
        m.TRANSFORMERS_AVAILABLE = False
        m.TransformersRecognizer = object
        sys.modules[m.__name__] = m
    """,
    "class missing": """
        m = types.ModuleType(PKG + ".transformers_recognizer")
        m.TRANSFORMERS_AVAILABLE = True
        sys.modules[m.__name__] = m
    """,
    "missing": "sys.modules[PKG + '.transformers_recognizer'] = None",
    "flair present": """
        f = types.ModuleType(PKG + ".flair_recognizer")
        class FlairRecognizer: pass
        f.FlairRecognizer = FlairRecognizer
        sys.modules[f.__name__] = f
    """,
    "flair missing": "sys.modules[PKG + '.flair_recognizer'] = None",
}

PROBE = """
import json, logging, sys, textwrap, types
PKG = "mivo_privacy.pii_detector.recognizer"
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
exec(textwrap.dedent({transformers!r}))
exec(textwrap.dedent({flair!r}))
import mivo_privacy.pii_detector.recognizer as package
mine = [r for r in records if r[0] == PKG]
print(json.dumps({{
    "all": package.__all__,
    "flag": getattr(package, "TRANSFORMERS_AVAILABLE", "unbound"),
    "transformers": hasattr(package, "TransformersRecognizer"),
    "flair": hasattr(package, "FlairRecognizer"),
    "records": mine,
}}))
"""


@pytest.mark.parametrize(
    "transformers, flair, flag, tail, messages",
    [
        ("present", "flair present", True, ["TransformersRecognizer", "FlairRecognizer"], []),
        ("missing", "flair present", "unbound", ["FlairRecognizer"], [TRANSFORMERS_TEXT]),
        ("flag false", "flair present", False, ["FlairRecognizer"], []),
        ("class missing", "flair present", True, ["FlairRecognizer"], [TRANSFORMERS_TEXT]),
        ("present", "flair missing", True, ["TransformersRecognizer"], [FLAIR_TEXT]),
        ("missing", "flair missing", "unbound", [], [TRANSFORMERS_TEXT, FLAIR_TEXT]),
    ],
)
def test_package_optional_model_recognizers(run_python, transformers, flair, flag, tail, messages):
    proc = run_python(PROBE.format(transformers=SETUP[transformers], flair=SETUP[flair]))
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["all"] == SIXTEEN + tail
    assert got["flag"] == flag
    assert got["transformers"] == ("TransformersRecognizer" in tail)
    assert got["flair"] == ("FlairRecognizer" in tail)
    assert got["records"] == [[PACKAGE, "INFO", m] for m in messages]


def test_package_with_both_model_recognizers(run_python):
    # The real modules, with torch, transformers and flair installed.
    proc = run_python(PROBE.format(transformers="", flair=""))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "all": SIXTEEN + ["TransformersRecognizer", "FlairRecognizer"],
        "flag": True,
        "transformers": True,
        "flair": True,
        "records": [],
    }


def test_package_other_errors_in_guarded_imports_propagate(run_python):
    proc = run_python(
        """
        import sys, types
        class Broken(types.ModuleType):
            def __getattr__(self, name):
                raise RuntimeError("CUDA driver initialisation failed")
        sys.modules["mivo_privacy.pii_detector.recognizer.transformers_recognizer"] = Broken("t")
        try:
            import mivo_privacy.pii_detector.recognizer
        except RuntimeError as e:
            print("raised:", e)
        print("mivo_privacy.pii_detector.recognizer" in sys.modules)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["raised: CUDA driver initialisation failed", "False"]


def test_package_requires_http_libraries(run_python):
    proc = run_python(
        """
        import logging, sys
        records = []
        logging.getLogger().addHandler(type("H", (logging.Handler,), {
            "emit": lambda self, r: records.append(r.name)})())
        sys.modules["httpx"] = None
        try:
            import mivo_privacy.pii_detector.recognizer
        except ModuleNotFoundError as e:
            print("missing:", e.name)
        print([r for r in records if r.startswith("mivo_privacy")])
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["missing: httpx", "[]"]


def test_package_logger_manager_from_utils(run_python):
    proc = run_python(
        """
        import sys
        import mivo_core.utils
        sys.modules["mivo_core.logging"] = None
        import mivo_privacy.pii_detector.recognizer as package
        print(package.LoggerManager is mivo_core.utils.LoggerManager)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_package_namespace():
    import mivo_core.logging

    assert package.__doc__ == "A package for PII recognizer."
    assert package.LoggerManager is mivo_core.logging.LoggerManager
    assert package.logger.name == PACKAGE
    assert type(package.__all__) is list and package.__all__[:16] == SIXTEEN
    namespace = {}
    exec(f"from {PACKAGE} import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(package.__all__)
    assert not {"logger", "LoggerManager", "TRANSFORMERS_AVAILABLE"} & set(namespace)


@pytest.mark.parametrize(
    "module, name",
    [
        ("ktp_recognizer", "KTPRecognizer"),
        ("credit_card_recognizer", "CreditCardRecognizer"),
        ("corvane_ner_api_remote_recognizer", "CorvaneNerApiRemoteRecognizerAsync"),
        ("prosa_remote_recognizer", "ProsaRemoteRecognizer"),
        ("transformers_recognizer", "TransformersRecognizer"),
        ("flair_recognizer", "FlairRecognizer"),
    ],
)
def test_package_exports_the_module_classes(module, name):
    import importlib

    assert getattr(package, name) is getattr(importlib.import_module(f"{PACKAGE}.{module}"), name)
