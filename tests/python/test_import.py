import importlib
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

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


def module_classes():
    return [c for c in vars(velmora_client._velmora_client).values() if isinstance(c, type) and c.__module__ == "builtins"]


def test_every_method_keeps_its_own_text_signature():
    # One function may back several methods (TokenizedThread.turns and
    # get_turns): each keeps its own text, read as long as the module lives.
    checked = 0
    for cls in module_classes():
        for name in vars(cls):
            method = getattr(cls, name)
            if not callable(method) or isinstance(method, type) or name.startswith("__"):
                continue
            static = isinstance(vars(cls)[name], staticmethod)
            signature = method.__text_signature__
            assert signature is not None and signature.startswith("(" if static else "($self"), f"{cls.__name__}.{name}"
            checked += 1
    assert checked > 50
    tokenized = velmora_client.TokenizedThread
    for method in (tokenized.turns, tokenized.get_turns, velmora_client.StringThread.get_turns):
        assert (method.__text_signature__, method.__doc__) == ("($self)", None)


def test_every_import_yields_the_one_module(monkeypatch):
    module = velmora_client._velmora_client
    monkeypatch.delitem(sys.modules, "velmora_client._velmora_client")
    again = importlib.import_module("velmora_client._velmora_client")
    assert again is module and importlib.reload(module) is module
    assert module.VelmoraError is velmora_client.VelmoraError and module.TokenizedThread is velmora_client.TokenizedThread


# Tries the import in a sub-interpreter of each kind at hand, before or after
# the main interpreter's own import, and reports one line per attempt. Were a
# sub-interpreter let in, the client it leaves behind would stop the process
# at exit.
SUBINTERPRETER_CHILD = textwrap.dedent('''
    import sys
    if sys.argv[1] == "main_first":
        import velmora_client
    ATTEMPT = """if True:
        try:
            import velmora_client
        except ImportError as e:
            print("refused:", e, flush=True)
        else:
            LEFT = velmora_client.ControlPlaneClient("http://127.0.0.1:9", "t", "p")
            print("imported", flush=True)
    """
    import _testcapi
    _testcapi.run_in_subinterp(ATTEMPT)
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    isolated = interpreters.create()
    interpreters.run_string(isolated, ATTEMPT)
    interpreters.destroy(isolated)
    import velmora_client
    CLIENT = velmora_client.ControlPlaneClient("http://127.0.0.1:9", "t", "p")
    print("main:", velmora_client.DEFAULT_MAX_DRAFT_STEPS, flush=True)
''')

REFUSED = "refused: velmora_client does not support sub-interpreters"


@pytest.mark.parametrize("order", ["main_first", "sub_first"])
def test_sub_interpreters_are_refused(order):
    def child(_):
        return subprocess.run([sys.executable, "-c", SUBINTERPRETER_CHILD, order], capture_output=True, text=True,
                              env={**os.environ, "QUENLITH_LOGGING_LEVEL": "off"}, timeout=60)

    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(child, range(8)))
    for run in runs:
        assert run.returncode == 0, run.stderr
        legacy, isolated, main = run.stdout.splitlines()
        assert legacy == REFUSED and main == "main: 1024"
        # From 3.12 on, an isolated sub-interpreter is turned away by the
        # interpreter itself, before the module runs any code.
        assert isolated == (REFUSED if sys.version_info < (3, 12) else
                            "refused: module velmora_client._velmora_client does not support loading in subinterpreters")
