"""Orvane: computing on encrypted data with homomorphic encryption (CKKS).

The package re-exports the native extension module ``_pyorvane_cppwrappers``.
"""
from ._pyorvane_cppwrappers import *  # noqa: F401,F403
from ._pyorvane_cppwrappers import VERSION  # noqa: F401

__version__ = VERSION
