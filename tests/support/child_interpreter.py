"""Running a script in a child interpreter, for the paths that end a process:
exit, fork, limits. The child gets no credentials or proxies of the caller's
environment and logs nothing unless asked; a child that hangs is killed with
every process it forked (they would keep the test servers' connections open)."""

import asyncio
import os
import signal
import sys

# What a child must not inherit from the environment the tests run in.
UNSET = ("QUENLITH_API_KEY", "CF_ACCESS_TOKEN", "LOG_LEVEL", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")


async def run_child(script: str, args, env: dict | None = None, timeout: float = 120) -> tuple:
    """(exit status, stdout, stderr) of `python -c script args...`; the status is
    "hang" for a child killed after `timeout`, with what it printed until then."""
    child_env = {k: v for k, v in os.environ.items() if k not in UNSET}
    child_env.update({"QUENLITH_LOGGING_LEVEL": "off", **(env or {})})
    proc = await asyncio.create_subprocess_exec(sys.executable, "-c", script, *args, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE, env=child_env, start_new_session=True)
    reader = asyncio.ensure_future(proc.communicate())
    try:
        out, err = await asyncio.wait_for(asyncio.shield(reader), timeout=timeout)
        code = proc.returncode
    except asyncio.TimeoutError:
        # The reader goes on: what the child and its forks said ends with them
        # (unless something outside the group still holds the pipes).
        os.killpg(proc.pid, signal.SIGKILL)
        try:
            out, err = await asyncio.wait_for(reader, 10)
        except asyncio.TimeoutError:
            out, err = b"", b""
        code = "hang"
    return code, out.decode(errors="replace"), err.decode(errors="replace")


async def run_all(one, runs: int, parallel: int) -> list:
    """The results of `runs` calls of the coroutine function `one`, at most
    `parallel` of them at a time."""
    gate = asyncio.Semaphore(parallel)

    async def gated():
        async with gate:
            return await one()

    return await asyncio.gather(*(gated() for _ in range(runs)))
