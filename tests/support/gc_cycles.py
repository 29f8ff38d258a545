"""Counting what the cyclic garbage collector leaves of cycles a test builds."""

import gc
import weakref


class Node:
    """A plain Python object that can point back at the module's objects."""


def survivors(make, count: int = 300) -> int:
    """How many of `count` nodes outlive a collection after `make(node)` has tied
    each into a cycle and the test has dropped it."""
    gc.collect()
    refs = []
    for _ in range(count):
        node = Node()
        make(node)
        refs.append(weakref.ref(node))
    del node
    gc.collect()
    return sum(r() is not None for r in refs)
