"""quarnel: six Sommerfeld-type spectral integrals for pairs across a planar interface."""

__version__ = "0.1.0"
