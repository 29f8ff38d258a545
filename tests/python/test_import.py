import pytest

import velmora_client


def test_package_wraps_the_extension_module():
    assert velmora_client.__name__ == "velmora_client"
    assert velmora_client._velmora_client.__name__ == "velmora_client._velmora_client"
    assert velmora_client.__doc__ == velmora_client._velmora_client.__doc__
    assert set(velmora_client.__all__) <= set(dir(velmora_client))


def test_timings_class():
    # Objects come only from generation replies: no constructor, no subclasses.
    timings = velmora_client.Timings
    assert repr(timings) == "<class 'builtins.Timings'>"
    assert timings.__doc__ == (
        "Timing information for a request, including time to first token (TTFT)\nand time between tokens (TBT)."
    )
    with pytest.raises(TypeError):
        timings()
    with pytest.raises(TypeError):
        type("Sub", (timings,), {})
    assert [name for name in vars(timings) if not name.startswith("_")] == [
        "kv_cache_allocated_sec",
        "ttft_from_creation_sec",
        "ttft_from_cache_allocation_sec",
        "tbt_sec",
        "kv_cache_allocated_ms",
        "ttft_from_creation_ms",
        "ttft_from_cache_allocation_ms",
        "tbt_ms",
        "spec_dec_acceptance_rate",
    ]
    assert timings.tbt_ms.__doc__ == (
        "Average time between tokens in milliseconds (if available)\n"
        "Returns None for single-token responses where TBT is not well-defined"
    )
