"""Shared fixtures of the Python tests: small insecure contexts of the registered backends."""
import pytest

import pyorvane as pv

MOCKUP = "Mockup_Mockup"
SEAL = "SEAL_CKKS"

seal_only = pytest.mark.skipif(not pv.HeContext.is_registered_context(SEAL),
                               reason="the SEAL CKKS context is not registered")


def mockup_requirement(num_slots=16, depth=3):
    return pv.HeConfigRequirement.insecure(num_slots, depth, 20, 10)


def seal_requirement():
    # The smallest ring: 1024 slots, two multiplications, insecure.
    return pv.HeConfigRequirement.insecure(1024, 2, 30, 10)


@pytest.fixture
def mockup():
    return pv.HeContext.create(MOCKUP, mockup_requirement())


@pytest.fixture(scope="module")
def seal():
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    return pv.HeContext.create(SEAL, seal_requirement())


@pytest.fixture(params=["mockup", "seal"])
def any_context(request):
    """An initialised context of each backend."""
    return request.getfixturevalue(request.param)
