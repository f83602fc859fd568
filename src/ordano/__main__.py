"""Run one of ordano's extension modules as the main program.

    python -m ordano image.sift

``python -m`` cannot execute an extension module, so this loads the module's definition under the
name "__main__" and executes it, exactly as the interpreter would run a main module.
"""
import ctypes
import importlib.machinery
import importlib.util
import sys


def run(target):
    full_name = "ordano." + target
    spec = importlib.util.find_spec(full_name)
    if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        raise SystemExit(f"no extension module {full_name}")
    init = getattr(ctypes.PyDLL(spec.origin), "PyInit_" + full_name.rpartition(".")[2])
    init.restype = ctypes.c_void_p
    definition = init()
    api = ctypes.pythonapi
    api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    main_spec = importlib.machinery.ModuleSpec("__main__", spec.loader, origin=spec.origin)
    module = api.PyModule_FromDefAndSpec2(definition, main_spec, sys.api_version)
    sys.modules["__main__"] = module
    api.PyModule_ExecDef(module, definition)
    return module


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: python -m ordano <area>.<module>   (for example image.sift)")
    run(argv[1])


if __name__ == "__main__":
    _self = sys.modules[__name__]  # keeps this module alive once "__main__" is replaced
    main(sys.argv)
