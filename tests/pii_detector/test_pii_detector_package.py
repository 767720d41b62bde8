import logging

import pytest


def test_package_top_import_runs_nothing_else(run_python):
    proc = run_python(
        """
        import logging, sys
        import mivo_privacy
        print(sorted(m for m in sys.modules if m.startswith("mivo_privacy")))
        levels = [logging.getLogger("presidio-" + p).level for p in ("analyzer", "anonymizer")]
        print(*levels)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['mivo_privacy']", "0 0"]


@pytest.mark.parametrize(
    "module", ["mivo_privacy.pii_detector", "mivo_privacy.pii_detector.constants"]
)
def test_package_quiets_presidio_loggers(run_python, module):
    proc = run_python(
        f"""
        import logging, sys
        import {module}
        levels = [logging.getLogger("presidio-" + p).level for p in ("analyzer", "anonymizer")]
        print(*levels)
        logging.basicConfig(level=logging.DEBUG)
        logging.getLogger("presidio-analyzer").warning("presidio warning")
        package = sys.modules["mivo_privacy.pii_detector"]
        print("pii_detector" in vars(sys.modules["mivo_privacy"]), hasattr(package, "TextAnalyzer"))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["50 50", "True True"]
    assert "presidio warning" not in proc.stderr


def test_package_exports_analyzer_and_anonymizer():
    import mivo_privacy.pii_detector as package
    from mivo_privacy.pii_detector import text_analyzer, text_anonymizer

    namespace = {}
    exec("from mivo_privacy.pii_detector import *", namespace)
    namespace.pop("__builtins__")
    assert package.__all__ == ["TextAnalyzer", "TextAnonymizer"]
    assert namespace == {
        "TextAnalyzer": text_analyzer.TextAnalyzer,
        "TextAnonymizer": text_anonymizer.TextAnonymizer,
    }
    assert package.__doc__ == "A package to handle the detection of PII in text."
    assert package.logging is logging
    # Besides the submodules that the imports bind, the body binds these, in this order.
    names = [
        n
        for n, v in vars(package).items()
        if not n.startswith("__") and (n == "logging" or not isinstance(v, type(logging)))
    ]
    assert names == ["logging", "TextAnalyzer", "TextAnonymizer"]


def test_package_without_mivo_core(run_python):
    # A missing platform library fails the modules that need it, not the package, and a later
    # import tries again from the start.
    proc = run_python(
        """
        import sys
        sys.modules["mivo_core"] = None
        import mivo_privacy
        try:
            import mivo_privacy.pii_detector
        except ModuleNotFoundError as e:
            print("failed:", e.name)
        print(sorted(m for m in sys.modules if m.startswith("mivo_privacy.pii_detector")))
        del sys.modules["mivo_core"]
        import mivo_privacy.pii_detector as package
        print(package.TextAnalyzer.__name__)
        """
    )
    assert proc.returncode == 0, proc.stderr
    failed, leftover, retried = proc.stdout.splitlines()
    assert failed.startswith("failed: mivo_core")
    assert (leftover, retried) == ("[]", "TextAnalyzer")
