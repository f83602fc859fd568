"""The type stubs beside the extension modules: mypy's stubtest against the built modules, mypy on a
typed usage example, and the stubs' annotations against the modules' own."""
import ast
import atexit
import importlib
import importlib.util
import os
import site
import subprocess
import sys
import tempfile
import tomllib

import pytest

import ordano

HERE = os.path.dirname(os.path.abspath(__file__))
# Where the tested package is: the source tree with modules built in place, or an installation.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(ordano.__file__)))
INSTALLED = ROOT in {os.path.abspath(path) for path in [*site.getsitepackages(), site.getusersitepackages()]}
SHIPPED = ["ordano.image.sift", "ordano.neuralnet.tovrin", "ordano.regression.linear", "ordano.cluster.quenset",
           "ordano.language.fasmel"]
# Without PyTorch, tovrin cannot load, and its stub and the usage example cannot be type-checked.
HAVE_TORCH = importlib.util.find_spec("torch") is not None
NEEDS_TORCH = pytest.mark.skipif(not HAVE_TORCH, reason="tovrin needs PyTorch, which is not installed")
MODULES = [module for module in SHIPPED if HAVE_TORCH or module != "ordano.neuralnet.tovrin"]
SCRATCH = tempfile.TemporaryDirectory(prefix="ordano-stubs-")
atexit.register(SCRATCH.cleanup)


def start(*args):
    env = dict(os.environ, OMP_NUM_THREADS="1", MPLBACKEND="Agg")
    if not INSTALLED:  # an installed package mypy finds by its py.typed, as users' projects do
        env.update(PYTHONPATH=ROOT, MYPYPATH=ROOT)
    process = subprocess.Popen([sys.executable, "-m", *args], cwd=SCRATCH.name, env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    atexit.register(process.kill)
    return process


# Each check takes seconds (mypy reads the numpy and torch stubs, stubtest imports every module), so
# both start when this file is collected and run beside the other tests.
MYPY_CONFIG = os.path.join(SCRATCH.name, "stubtest.ini")
with open(MYPY_CONFIG, "w") as config:
    # stubtest compares the stubs with the modules; the types of torch's own stubs are mypy's part below.
    config.write("[mypy]\n[mypy-torch.*]\nfollow_imports = skip\n")
STUBTEST = start("mypy.stubtest", "--mypy-config-file", MYPY_CONFIG,
                 "--allowlist", os.path.join(HERE, "data", "stubtest_allowlist.txt"), *MODULES)
MYPY = start("mypy", "--cache-dir", os.path.join(SCRATCH.name, "cache"), "--warn-unused-ignores",
             os.path.join(HERE, "data", "typed_usage.py")) if HAVE_TORCH else None


def finished(process):
    output, _ = process.communicate(timeout=300)
    return process.returncode, output


def test_stubtest_finds_the_stubs_agree_with_the_modules():
    returncode, output = finished(STUBTEST)
    assert returncode == 0, output
    assert f"no issues found in {len(MODULES)} modules" in output


@NEEDS_TORCH
def test_mypy_accepts_the_typed_usage_and_rejects_the_misuses():
    returncode, output = finished(MYPY)
    assert returncode == 0, output


def stub_tree(module):
    path = os.path.join(ROOT, *module.split(".")) + ".pyi"
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


def definitions(body):
    """name -> the node; of an overloaded function the last signature, the one of the call itself."""
    return {node.name: node for node in body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def stub_annotations(function):
    """The stub's annotations as text, with "X | None" read as X where the default is None, the way a
    module annotates such a parameter."""
    args = function.args.args
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    result = {}
    for arg, default in zip(args, defaults):
        if arg.annotation is None:
            continue
        text = ast.unparse(arg.annotation)
        if isinstance(default, ast.Constant) and default.value is None:
            text = text.removesuffix(" | None")
        result[arg.arg] = text
    return result


def functions_of(module):
    runtime = importlib.import_module(module)
    for name, node in definitions(stub_tree(module).body).items():
        if isinstance(node, ast.FunctionDef):
            yield f"{module}.{name}", node, getattr(runtime, name)
            continue
        cls = getattr(runtime, name)
        for method_name, method in definitions(node.body).items():
            yield f"{module}.{name}.{method_name}", method, vars(cls)[method_name]


FUNCTIONS = [case for module in MODULES for case in functions_of(module)]


@pytest.mark.parametrize("stub, runtime", [case[1:] for case in FUNCTIONS], ids=[case[0] for case in FUNCTIONS])
def test_stub_annotations_are_the_modules_own(stub, runtime):
    own = dict(runtime.__annotations__)
    returns = own.pop("return", None)
    assert stub_annotations(stub) == own
    if returns is not None:  # where the module states none, the stub gives the documented result
        assert ast.unparse(stub.returns) == returns


@NEEDS_TORCH
def test_class_annotations_are_the_modules_own():
    from ordano.neuralnet.tovrin import Bottleneck

    block = definitions(stub_tree("ordano.neuralnet.tovrin").body)["Bottleneck"]
    stated = {node.target.id: ast.unparse(node.annotation) for node in block.body if isinstance(node, ast.AnnAssign)}
    assert Bottleneck.__annotations__.items() <= stated.items()


def test_wheel_keeps_the_stubs_and_marker():
    pathspec = pytest.importorskip("pathspec")
    project = os.path.dirname(HERE)
    with open(os.path.join(project, "pyproject.toml"), "rb") as f:
        wheel = tomllib.load(f)["tool"]["scikit-build"]["wheel"]
    assert "src/ordano" in wheel["packages"]
    shipped = [os.path.join(*module.split(".")) + ".pyi" for module in SHIPPED] + [os.path.join("ordano", "py.typed")]
    excluded = pathspec.GitIgnoreSpec.from_lines(wheel["exclude"])
    for path in shipped:
        assert os.path.isfile(os.path.join(project, "src", path)) and not excluded.match_file(path), path
