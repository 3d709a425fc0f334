"""The README's walkthrough, examples/encrypted_logistic_regression.py, on a small insecure ring:
the encrypted probabilities agree with scikit-learn's."""
import importlib.util
import pathlib

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "encrypted_logistic_regression.py"


def load_example():
    found = importlib.util.spec_from_file_location("encrypted_logistic_regression", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_walkthrough_agrees_with_scikit_learn():
    example = load_example()
    lines = []
    result = example.run(num_slots=1024, security_level=0, out=lines.append)
    assert result["slots"] == 1024
    assert result["count"] == 143
    # Every label agrees; the probabilities are as close as the degree-9 polynomial is to the
    # sigmoid on its range (1.05e-2), CKKS noise adding far less.
    assert result["labels_agree"] == result["count"]
    assert result["max_error"] < 1.2e-2
    # Regularisation kept the scores inside the polynomial's range.
    assert result["max_abs_score"] < example.SIGMOID_RANGE
    assert any("labels that agree with scikit-learn: 143 of 143" in line for line in lines)
    assert "  context: 1024 slots, depth 6, security level 0" in lines
    assert any(line.startswith("  key memory: ") and "in 5 keys" in line for line in lines)
    assert set(result["times"]) >= {"create the context and keys", "probability: degree-9 sigmoid"}
