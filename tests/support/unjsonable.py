"""Python values that have no JSON form because of their shape: containers
that hold themselves, and nesting past the conversion's fixed depth."""

MAX_DEPTH = 1000
CIRCULAR = "Circular reference detected"
TOO_DEEP = "maximum recursion depth exceeded while converting a Python object to JSON"


def nested_lists(depth: int) -> list:
    """`depth` lists, each the only item of the one around it."""
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def cycles() -> list:
    """A dict and a list that hold themselves, a cycle through a tuple, and one
    that closes three levels down."""
    d = {}
    d["self"] = d
    a = [1]
    a.append(a)
    t = ([],)
    t[0].append(t)
    far = {"a": [{"b": None}]}
    far["a"][0]["b"] = far
    return [d, a, t, far]
