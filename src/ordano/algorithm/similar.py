"""Similarity of feature vectors."""
import numpy


def _rows(matrix):
    """``matrix`` as a float64 array of rows; a vector is one row and an empty input has no rows."""
    matrix = numpy.asarray(matrix, dtype=numpy.float64)
    if matrix.size == 0:
        return numpy.zeros((matrix.shape[0] if matrix.ndim == 2 else 0, 0))
    if matrix.ndim == 1:
        return matrix[numpy.newaxis]
    if matrix.ndim != 2:
        raise ValueError(f"expected a matrix of row vectors, got {matrix.ndim} dimensions")
    return matrix


def cosine(a, b):
    """Cosine similarity of every row of ``a`` with every row of ``b``.

    Returns a float64 matrix of shape (rows of a, rows of b). A row of zeros has no direction and
    scores 0 against everything; an empty input gives an empty matrix.
    """
    a, b = _rows(a), _rows(b)
    if a.shape[0] == 0 or b.shape[0] == 0:
        return numpy.zeros((a.shape[0], b.shape[0]))
    if a.shape[1] != b.shape[1]:
        raise ValueError(f"rows of different lengths: {a.shape[1]} and {b.shape[1]}")
    norm_a = numpy.linalg.norm(a, axis=1, keepdims=True)
    norm_b = numpy.linalg.norm(b, axis=1, keepdims=True)
    a = numpy.divide(a, norm_a, out=numpy.zeros_like(a), where=norm_a > 0)
    b = numpy.divide(b, norm_b, out=numpy.zeros_like(b), where=norm_b > 0)
    return a @ b.T
