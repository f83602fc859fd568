"""The interpreter-level conventions every extension module shares, seen through fasmel and Quenset."""
import importlib
import inspect
import pickle
import traceback

import pytest

import ordano.language.fasmel as fasmel
from ordano.cluster.quenset import Quenset

from conftest import run_python

SIGNATURES = {
    "subseq": ("(s1, s2)", None),
    "substr": ("(s1, s2)", None),
    "substrs": ("(s1, s2, min_span=1)", (1,)),
    "prefix": ("(s1, s2)", None),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_attributes(name):
    f = getattr(fasmel, name)
    signature, defaults = SIGNATURES[name]
    assert str(inspect.signature(f)) == signature
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == "ordano.language.fasmel"
    assert f.__defaults__ == defaults and f.__defaults__ is f.__defaults__
    assert f.__kwdefaults__ is None
    assert f.__annotations__ == {}
    assert f.__globals__ is vars(fasmel)
    assert f.__code__.co_varnames[: f.__code__.co_argcount] == tuple(inspect.signature(f).parameters)
    assert pickle.loads(pickle.dumps(f)) is f


def test_docstrings():
    assert fasmel.subseq.__doc__ == "\n    最长公共子序列，子序列不一定是连续\n    "
    assert fasmel.substr.__doc__ == "\n    最长公共子串，子串是连续的\n    "
    assert fasmel.substrs.__doc__ is None and fasmel.prefix.__doc__ is None


def test_function_dict_and_method_binding():
    fasmel.prefix.note = "kept"
    assert fasmel.prefix.__dict__ == {"note": "kept"}
    del fasmel.prefix.note

    class Word(str):
        common = fasmel.prefix

    assert Word.common is fasmel.prefix
    assert Word("abcd").common("abxd") == "ab"


@pytest.mark.parametrize("call, message", [
    (lambda: fasmel.subseq(), "subseq() takes exactly 2 positional arguments (0 given)"),
    (lambda: fasmel.subseq("a"), "subseq() takes exactly 2 positional arguments (1 given)"),
    (lambda: fasmel.subseq("a", "b", "c"), "subseq() takes exactly 2 positional arguments (3 given)"),
    (lambda: fasmel.subseq(s2="b"), "subseq() takes exactly 2 positional arguments (0 given)"),
    (lambda: fasmel.subseq(s1="a"), "subseq() takes exactly 2 positional arguments (1 given)"),
    (lambda: fasmel.subseq("a", s1="b"), "subseq() takes exactly 2 positional arguments (1 given)"),
    (lambda: fasmel.subseq("a", "b", s1="c"), "subseq() got multiple values for keyword argument 's1'"),
    (lambda: fasmel.subseq("a", "b", x=1), "subseq() got an unexpected keyword argument 'x'"),
    (lambda: fasmel.subseq("a", s2="b", x=1), "subseq() got an unexpected keyword argument 'x'"),
    (lambda: fasmel.substrs("a"), "substrs() takes at least 2 positional arguments (1 given)"),
    (lambda: fasmel.substrs("a", "b", 1, 2), "substrs() takes at most 3 positional arguments (4 given)"),
    (lambda: fasmel.substrs(min_span=1), "substrs() takes at least 2 positional arguments (0 given)"),
    (lambda: fasmel.substrs("a", "b", 2, min_span=1),
     "substrs() got multiple values for keyword argument 'min_span'"),
    # a keyword naming a parameter is never taken into **kwargs
    (lambda: Quenset(self=3), "__init__() got multiple values for keyword argument 'self'"),
])
def test_wrong_calls_use_the_interpreter_wording(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    names = [entry.frame.code.name for entry in excinfo.traceback]
    function = message[:message.index("(")]
    assert names[-1] in (f"ordano.language.fasmel.{function}", f"ordano.cluster.quenset.Quenset.{function}")


def test_keyword_arguments_bind_by_name():
    assert fasmel.substrs(min_span=2, s2="abcde", s1="abcXdeYabc") == ["abc", "abc", "de"]


def test_traceback_entry_names_module_function_and_source():
    class Boom(Exception):
        pass

    class Bad:
        def __eq__(self, other):
            raise Boom

        __hash__ = None

    with pytest.raises(Boom) as excinfo:
        fasmel.subseq([Bad()], [1])
    frames = traceback.extract_tb(excinfo.value.__traceback__)
    entry = next(f for f in frames if f.name == "ordano.language.fasmel.subseq")
    assert entry.filename == "language/fasmel" and entry.lineno > 0


def test_reimport_and_reload_return_the_same_module():
    functions = dict(vars(fasmel))
    assert importlib.import_module("ordano.language.fasmel") is fasmel
    assert importlib.reload(fasmel) is fasmel
    assert vars(fasmel)["subseq"] is functions["subseq"]


def test_module_namespace():
    public = {k for k in vars(fasmel) if not (k.startswith("__") and k.endswith("__"))}
    assert public == {"subseq", "substr", "substrs", "prefix", "_kernel_isa"}
    assert fasmel.__test__ == {}
    assert fasmel.__builtins__ is not None


def test_run_as_main_program_prints_nothing():
    done = run_python(None, "-m", "ordano", "language.fasmel")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and done.stderr == ""


def test_main_program_registers_the_full_name():
    done = run_python("""
        import sys, ordano.__main__ as runner
        module = runner.run("language.fasmel")
        import ordano.language.fasmel as again
        print(module.__name__, again is module, sys.modules["__main__"] is module, module.__test__)
    """)
    assert done.stdout.split() == ["__main__", "True", "True", "{}"], done.stderr


def test_a_second_module_object_is_refused():
    done = run_python("""
        import ctypes, types, ordano.language.fasmel as fasmel
        init = getattr(ctypes.PyDLL(fasmel.__file__), "PyInit_fasmel")
        init.restype = ctypes.c_void_p
        definition = init()
        api = ctypes.pythonapi
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        try:
            api.PyModule_ExecDef(types.ModuleType("other"), definition)
        except RuntimeError as e:
            print(e)
    """)
    assert done.stdout.strip() == "Module 'fasmel' has already been imported. Re-initialisation is not supported.", \
        done.stderr


def test_importing_fasmel_loads_no_heavy_dependency():
    done = run_python("""
        import sys, ordano.language.fasmel
        print(sorted(m for m in ("numpy", "torch", "scipy", "sklearn") if m in sys.modules))
    """)
    assert done.stdout.strip() == "[]", done.stderr


def test_a_failed_load_is_forgotten_and_retried():
    done = run_python("""
        import builtins, traceback
        zip_ = builtins.zip
        del builtins.zip
        try:
            import ordano.language.fasmel
        except NameError as e:
            failure = e
        builtins.zip = zip_  # before any traceback formatting, which may import modules that need it
        print(failure)
        print([f.name for f in traceback.extract_tb(failure.__traceback__)][-1])
        import ordano.language.fasmel as fasmel
        print(fasmel.prefix("ab", "ac"))
    """)
    assert done.stdout.splitlines() == ["name 'zip' is not defined", "init ordano.language.fasmel", "a"], done.stderr


def test_new_defaults_apply_to_later_calls():
    f = fasmel.substrs
    try:
        f.__defaults__ = (2,)
        assert f("abXcd", "abcd") == ["ab", "cd"] and f("aXb", "ab") == []
        f.__defaults__ = None
        with pytest.raises(TypeError, match=r"substrs\(\) takes exactly 3 positional arguments \(2 given\)"):
            f("a", "b")
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            f.__defaults__ = [1]
    finally:
        f.__defaults__ = (1,)
    assert f("aXb", "ab") == ["a", "b"]


def test_defaults_as_long_as_the_parameters_and_no_longer():
    f = fasmel.substrs
    try:
        f.__defaults__ = ("abXcd", "abcd", 2)  # every parameter defaulted
        assert f() == ["ab", "cd"] and f("aXb") == []
        with pytest.raises(ValueError, match=r"substrs\(\) has only 3 parameters"):
            f.__defaults__ = ("x", "abXcd", "abcd", 2)
        assert f.__defaults__ == ("abXcd", "abcd", 2)
    finally:
        f.__defaults__ = (1,)


class Text(str):
    prefix = fasmel.prefix


def test_bound_methods():
    word = Text("abcd")
    bound = word.prefix
    assert bound.__func__ is fasmel.prefix and bound.__self__ is word
    assert bound.__name__ == "prefix" and bound.__qualname__ == "prefix" and bound.__doc__ is None
    assert bound.__module__ == "ordano.language.fasmel" and bound.__code__ is fasmel.prefix.__code__
    assert str(inspect.signature(bound)) == "(s2)"
    assert repr(bound) == "<bound method prefix of 'abcd'>"
    assert bound == word.prefix and hash(bound) == hash(word.prefix) and bound != Text("abcd").prefix
    # With and without the interpreter's spare argument slot, by position and by keyword.
    assert bound("abxd") == bound(*["abxd"]) == bound(s2="abxd") == bound(**{"s2": "abxd"}) == "ab"
    with pytest.raises(TypeError, match=r"prefix\(\) takes exactly 2 positional arguments \(3 given\)"):
        bound("a", "b")
    assert pickle.loads(pickle.dumps(bound))("abxd") == "ab"


def test_function_and_method_types_cannot_be_instantiated_from_python():
    bound = Text("abcd").prefix
    for kind in (type(fasmel.prefix), type(bound)):
        with pytest.raises(TypeError, match="cannot create"):
            kind()
    assert type(bound).__module__ == "ordano" and bound.__module__ == "ordano.language.fasmel"


def test_an_import_halted_by_none_in_sys_modules_fails_the_load():
    done = run_python("""
        import sys, numpy, scipy.ndimage
        sys.modules["itertools"] = None
        try:
            import ordano.image.sift
        except ModuleNotFoundError as e:
            print(e)
    """)
    assert done.stdout.strip() == "import of itertools halted; None in sys.modules", done.stderr


def test_bound_method_attributes_come_from_its_type_before_the_function():
    fasmel.prefix.__self__ = "shadowed"
    fasmel.prefix.note = "kept"
    try:
        word = Text("abcd")
        bound = word.prefix
        assert bound.__self__ is word and bound.__func__ is fasmel.prefix
        assert bound.__class__ is type(bound) and bound.__sizeof__() == object.__sizeof__(bound)
        assert bound.note == "kept"
        with pytest.raises(AttributeError, match="missing"):
            bound.missing
    finally:
        del fasmel.prefix.__self__, fasmel.prefix.note
