import pyorvane


def test_version_and_names():
    assert pyorvane.VERSION == "1.5.4.0"
    names = [pyorvane.SEAL_LIBRARY_NAME, pyorvane.HEAAN_LIBRARY_NAME, pyorvane.OPENFHE_LIBRARY_NAME,
             pyorvane.PALISADE_LIBRARY_NAME, pyorvane.LATTIGO_LIBRARY_NAME, pyorvane.MOCKUP_LIBRARY_NAME,
             pyorvane.EMPTY_LIBRARY_NAME, pyorvane.CKKS_SCHEME_NAME, pyorvane.TFHE_SCHEME_NAME,
             pyorvane.BGV_SCHEME_NAME, pyorvane.MOCKUP_SCHEME_NAME, pyorvane.EMPTY_SCHEME_NAME]
    assert names == ["SEAL", "HEaaN", "OpenFHE", "PALISADE", "Lattigo", "Mockup", "Empty",
                     "CKKS", "TFHE", "BGV", "Mockup", "Empty"]
