"""ordano.truvane: small data-preparation helpers shared by the package."""
import numpy

__all__ = ["binning"]


def binning(x, bins=10, method="width"):
    """Assign each value of ``x`` to one of ``bins`` bins.

    ``method`` "width" cuts the range [min, max] into equal widths; "quantile" puts (about) the same
    number of values in each bin. Returns ``(labels, edges)``: integer labels 0..bins-1 of the same
    shape as ``x`` (-1 for NaN) and the ``bins + 1`` ascending edges. The maximum falls in the last
    bin. Quantile edges that coincide (many equal values) leave some bins empty.
    """
    values = numpy.asarray(x, dtype=numpy.float64)
    if isinstance(bins, bool) or not isinstance(bins, (int, numpy.integer)) or bins < 1:
        raise ValueError("bins must be a positive integer")
    finite = values[~numpy.isnan(values)]
    if finite.size == 0:
        raise ValueError("binning needs at least one value that is not NaN")
    if numpy.isinf(finite).any():
        raise ValueError("binning cannot bin infinite values")
    if method == "width":
        edges = numpy.linspace(finite.min(), finite.max(), bins + 1)
    elif method == "quantile":
        edges = numpy.quantile(finite, numpy.linspace(0.0, 1.0, bins + 1))
    else:
        raise ValueError(f"unknown binning method {method!r}, expected 'width' or 'quantile'")
    # Inner edges only: values on an edge go to the upper bin, the maximum stays in the last one.
    labels = numpy.searchsorted(edges[1:-1], values, side="right")
    labels[numpy.isnan(values)] = -1
    return labels, edges
