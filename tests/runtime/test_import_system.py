import importlib
import importlib.util
import json
import os
import pkgutil
import sys
import types

import pytest

import mivo_privacy

BROKEN = "mivo_privacy._testing.broken"
DEPENDENCY = "_mivo_privacy_probe_dependency"

# What the interpreter gives a package, and nothing else.
PACKAGE_NAMES = [
    "__doc__",
    "__file__",
    "__loader__",
    "__name__",
    "__package__",
    "__path__",
    "__spec__",
]

# Prints, as JSON, how the top package looks to the interpreter.
DESCRIBE = """
import json, sys, mivo_privacy
def describe():
    m = sys.modules["mivo_privacy"]
    return {
        "same": m is mivo_privacy,
        "names": sorted(vars(m)),
        "doc": m.__doc__,
        "package": m.__package__,
        "path": list(m.__path__),
        "locations": m.__spec__.submodule_search_locations,
        "parent": m.__spec__.parent,
        "origin": m.__spec__.origin,
        "file": m.__file__,
        "loader_is_spec_loader": m.__loader__ is m.__spec__.loader,
        "finders": sum(type(f).__name__ == "ModuleTableFinder" for f in sys.meta_path),
        "hooks": sum(type(getattr(h, "__self__", None)).__name__ == "ModuleTableFinder"
                     for h in sys.path_hooks),
        "children": [m for m in sys.modules if m.startswith("mivo_privacy.")],
    }
"""


def _described(run_python, steps):
    proc = run_python(DESCRIBE + steps)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_import_system_top_package_is_a_bare_package(run_python):
    info = _described(run_python, "print(json.dumps(describe()))")
    assert info["names"] == PACKAGE_NAMES
    assert info["doc"] == "Main module for mivo_privacy."
    assert info["package"] == "mivo_privacy" == info["parent"]
    assert info["path"] == info["locations"] and len(info["path"]) == 1
    assert info["file"] == info["origin"]
    assert info["loader_is_spec_loader"]
    assert (info["finders"], info["hooks"]) == (1, 1)
    # Importing the package alone runs no other module body.
    assert info["children"] == []


def test_import_system_reload_of_top_package_keeps_it_a_package(run_python):
    before = _described(run_python, "print(json.dumps(describe()))")
    after = _described(
        run_python,
        """
import importlib
for _ in range(2):
    assert importlib.reload(mivo_privacy) is mivo_privacy
info = describe()
# Children still import and list after the reload.
import mivo_privacy._testing, pkgutil
assert [m.name for m in pkgutil.iter_modules(mivo_privacy._testing.__path__)] == ["broken"]
print(json.dumps(info))
""",
    )
    assert after == before


def test_import_system_reload_of_submodule_runs_its_body_again(run_python):
    proc = run_python(
        """
import importlib, sys, mivo_privacy, mivo_privacy._testing as t
old_two = t.two
t.LATE_VALUE = "changed"
assert importlib.reload(t) is t is sys.modules["mivo_privacy._testing"]
assert t.LATE_VALUE == "initial" and t.late_value() == "initial"
assert t.two is not old_two and t.two(1) == (1, None)
assert mivo_privacy._testing is t
assert sum(type(f).__name__ == "ModuleTableFinder" for f in sys.meta_path) == 1
print("ok")
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ok"]


@pytest.mark.parametrize(
    "load",
    [
        pytest.param(lambda: importlib.import_module("mivo_privacy._testing"), id="import_module"),
        pytest.param(lambda: importlib.import_module("._testing", "mivo_privacy"), id="relative"),
        pytest.param(lambda: __import__("mivo_privacy._testing", fromlist=["x"]), id="__import__"),
        pytest.param(lambda: pkgutil.resolve_name("mivo_privacy._testing"), id="resolve_name"),
    ],
)
def test_import_system_submodule_is_one_module(load, testing):
    module = load()
    assert module is testing is sys.modules["mivo_privacy._testing"] is mivo_privacy._testing
    assert module.__name__ == module.__package__ == "mivo_privacy._testing"
    assert module.__spec__.parent == "mivo_privacy._testing"
    assert module.__path__ == module.__spec__.submodule_search_locations
    assert module.__path__[0].startswith(mivo_privacy.__path__[0])
    assert module.__loader__ is module.__spec__.loader


def test_import_system_find_spec(testing):
    attempts = testing.broken_attempts
    spec = importlib.util.find_spec(BROKEN)
    assert spec.name == BROKEN
    assert spec.parent == "mivo_privacy._testing"
    assert spec.origin == mivo_privacy.__file__
    assert spec.submodule_search_locations is None
    assert spec.loader is testing.__loader__
    # Finding runs no body.
    assert testing.broken_attempts == attempts
    assert BROKEN not in sys.modules

    assert importlib.util.find_spec("mivo_privacy._testing") is testing.__spec__
    for missing in ["mivo_privacy.no_such_module", "mivo_privacy._testing.no_such_module"]:
        assert importlib.util.find_spec(missing) is None
        with pytest.raises(ModuleNotFoundError, match=f"^No module named '{missing}'$") as e:
            importlib.import_module(missing)
        assert e.value.name == missing


def test_import_system_iter_modules_lists_children(testing):
    top = list(pkgutil.iter_modules(mivo_privacy.__path__))
    names = [(m.name, m.ispkg) for m in top]
    assert ("_testing", True) in names
    assert len(names) == len(set(names))
    # Direct children only.
    assert all("." not in name for name, _ in names)

    prefixed = [m.name for m in pkgutil.iter_modules(mivo_privacy.__path__, "mivo_privacy.")]
    assert prefixed == [f"mivo_privacy.{name}" for name, _ in names]

    children = list(pkgutil.iter_modules(testing.__path__, "mivo_privacy._testing."))
    assert [(m.name, m.ispkg) for m in children] == [(BROKEN, False)]


def test_import_system_path_hook_finder_answers_for_its_package_only(testing):
    finder = pkgutil.get_importer(testing.__path__[0])
    spec = finder.find_spec(BROKEN)
    assert spec.name == BROKEN and spec.origin == mivo_privacy.__file__
    assert finder.find_spec("mivo_privacy._testing") is None
    assert finder.find_spec("mivo_privacy._testing.no_such_module") is None
    (hook,) = [h for h in sys.path_hooks if type(getattr(h, "__self__", None)) is type(finder)]
    assert type(hook(mivo_privacy.__path__[0])) is type(finder)
    # Only the packages' own entries: not a plain module's, not the file's, not a foreign one.
    for entry in [testing.__path__[0] + "/broken", mivo_privacy.__file__, "/", 42]:
        with pytest.raises(ImportError):
            hook(entry)


@pytest.fixture
def broken_clean(testing):
    def clean():
        sys.modules.pop(BROKEN, None)
        vars(testing).pop("broken", None)

    clean()
    yield
    clean()


def _from_import():
    from mivo_privacy._testing import broken  # noqa: F401


IMPORT_STYLES = [lambda: importlib.import_module(BROKEN), lambda: __import__(BROKEN), _from_import]


def test_import_system_failing_submodule_leaves_no_trace(broken_clean, testing, monkeypatch):
    monkeypatch.delitem(sys.modules, DEPENDENCY, raising=False)
    start = testing.broken_attempts
    for count, load in enumerate(IMPORT_STYLES, 1):
        with pytest.raises(ModuleNotFoundError, match=f"^No module named '{DEPENDENCY}'$") as e:
            load()
        assert e.value.name == DEPENDENCY
        assert BROKEN not in sys.modules
        assert not hasattr(testing, "broken")
        # Each attempt runs the body again.
        assert testing.broken_attempts == start + count

    dependency = types.ModuleType(DEPENDENCY)
    dependency.VALUE = object()
    monkeypatch.setitem(sys.modules, DEPENDENCY, dependency)
    broken = importlib.import_module(BROKEN)
    assert broken.VALUE is dependency.VALUE
    assert sys.modules[BROKEN] is broken is testing.broken
    assert testing.broken_attempts == start + len(IMPORT_STYLES) + 1
    # Once loaded, importing again runs nothing.
    for load in IMPORT_STYLES:
        load()
    assert testing.broken_attempts == start + len(IMPORT_STYLES) + 1


def test_import_system_from_import_error_has_python_text(broken_clean, testing, monkeypatch):
    monkeypatch.setitem(sys.modules, DEPENDENCY, types.ModuleType(DEPENDENCY))
    with pytest.raises(ImportError) as python:
        from _mivo_privacy_probe_dependency import VALUE  # noqa: F401
    with pytest.raises(ImportError) as native:
        importlib.import_module(BROKEN)
    assert type(native.value) is type(python.value)
    assert str(native.value) == str(python.value)
    assert native.value.name == python.value.name == DEPENDENCY
    assert BROKEN not in sys.modules


def test_import_system_names_of_others_go_to_the_next_finder(tmp_path, monkeypatch):
    # A non-UTF-8 file name decodes to lone surrogates: in the path entry and the module name.
    folder = os.path.join(os.fsencode(tmp_path), b"dir\xfe")
    os.mkdir(folder)
    with open(os.path.join(folder, b"mod\xff.py"), "wb") as f:
        f.write(b"VALUE = 1\n")
    monkeypatch.syspath_prepend(os.fsdecode(folder))
    name = os.fsdecode(b"mod\xff")
    try:
        assert importlib.import_module(name).VALUE == 1
    finally:
        sys.modules.pop(name, None)
