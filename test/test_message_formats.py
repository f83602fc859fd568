"""The message formats handed to the interpreter's formatter use only conversions that every supported
CPython version knows: 3.11 copies the rest of a format verbatim after an unknown one, 3.12 and later
raise SystemError in its place."""
import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src" / "ordano"
FORMATTERS = r"\b(?:PyErr_Format|PyUnicode_FromFormat|PyErr_WarnFormat|PyErr_ResourceWarning)\s*\("
LITERALS = r'(?:"(?:[^"\\]|\\.)*"\s*)+'
# What PyUnicode_FromFormat parses on 3.11 as on later versions: a zero flag, width, precision, and
# these conversions; no floating point, no '-' flag, no '*', no 'j' or 't' sizes.
CONVERSION = re.compile(r"%(?:%|0?\d*(?:\.\d+)?(?:[cdiux]|l[diu]|ll[diu]|z[diu]|[spAUVSR]))")


SOURCE_TEXTS = {path: path.read_text(encoding="utf-8")
                for path in sorted(SOURCES.rglob("*")) if path.suffix in (".cpp", ".h")}


def formats():
    for path, text in SOURCE_TEXTS.items():
        for call in re.finditer(FORMATTERS + r"[^\";]*?(" + LITERALS + ")", text):
            line = text.count("\n", 0, call.start()) + 1
            pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1))
            yield pytest.param("".join(pieces), id=f"{path.relative_to(SOURCES)}:{line}")


FORMATS = list(formats())


def test_every_formatter_call_has_a_literal_format_checked_here():
    calls = sum(len(re.findall(FORMATTERS, text)) for text in SOURCE_TEXTS.values())
    assert calls > 20 and len(FORMATS) == calls


@pytest.mark.parametrize("text", FORMATS)
def test_every_conversion_is_known_to_each_version(text):
    assert "%" not in CONVERSION.sub("", text), text
