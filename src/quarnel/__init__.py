"""quarnel: six Sommerfeld-type spectral integrals for pairs across a planar interface.

    >>> import quarnel
    >>> k_p, k_m = quarnel.k_medium(1.0, 1.0), quarnel.k_medium(1.0, 9 - 3j)
    >>> six = quarnel.six_point(k_p, k_m, rho=[0.5, 2.0], z=[0.1, 0.1], zp=[-0.2, -0.2])
    >>> six.shape
    (2, 6)
"""

from quarnel._near_interface import (
    ColumnLayout,
    GainWarning,
    accelerated,
    cpu_level,
    group_columns,
    k_medium,
    six_columns,
    six_pairs,
    six_point,
)
from quarnel.table import Table

__version__ = "0.1.0"

__all__ = ["ColumnLayout", "GainWarning", "Table", "accelerated", "cpu_level", "group_columns", "k_medium",
           "six_columns", "six_pairs", "six_point"]
