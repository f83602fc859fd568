// The interpreter's own main, linked against a libpython of another processor.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
