"""Inverts a matrix and a stack of matrices with Korvane's Python package
(pip install ./python), and shows how a matrix it cannot invert is reported."""
import numpy as np

import korvane

a = np.array([[1, 2], [3, 4]], dtype=np.float32)
x = korvane.inv(a)
print("inverse:", x.tolist())

# A stack of shape (..., n, n) is inverted matrix by matrix.
stack = np.stack([a, 2 * a])
print("stack:", korvane.inv(stack).tolist())

# No rows are exchanged, so a zero pivot is refused.
try:
    korvane.inv([[0, 1], [1, 0]])
except np.linalg.LinAlgError as error:
    print("refused:", error)
