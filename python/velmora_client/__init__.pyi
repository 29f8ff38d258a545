# Type stubs for the names re-exported from velmora_client._velmora_client.
from typing import Any, Coroutine, Mapping, final

from . import utils as utils

DEFAULT_MAX_DRAFT_STEPS: int

class VelmoraError(Exception):
    """Every failure of the system's own work, with the failure's text."""

class VelmoraClient:
    """One open session with the model server; made by `get_client`."""

    def close(self) -> None:
        """Closes the session; waits at most 32 s for the server to confirm."""
    def __enter__(self) -> VelmoraClient: ...
    def __exit__(self, _exc_type: Any, _exc_value: Any, _traceback: Any) -> None: ...
    def session_id(self) -> str:
        """The session id the server assigned, as a hyphenated UUID."""

@final
class Timings:
    """Timing information for a request, including time to first token (TTFT)
    and time between tokens (TBT)."""

    @property
    def kv_cache_allocated_sec(self) -> float | None:
        """Time taken to allocate KV cache in seconds (if available)"""
    @property
    def ttft_from_creation_sec(self) -> float:
        """Time to first token from request creation in seconds"""
    @property
    def ttft_from_cache_allocation_sec(self) -> float | None:
        """Time to first token from cache allocation in seconds (if available)"""
    @property
    def tbt_sec(self) -> float | None:
        """Average time between tokens in seconds (if available)
        Returns None for single-token responses where TBT is not well-defined"""
    @property
    def kv_cache_allocated_ms(self) -> float | None:
        """Time taken to allocate KV cache in milliseconds (if available)"""
    @property
    def ttft_from_creation_ms(self) -> float:
        """Time to first token from request creation in milliseconds"""
    @property
    def ttft_from_cache_allocation_ms(self) -> float | None:
        """Time to first token from cache allocation in milliseconds (if available)"""
    @property
    def tbt_ms(self) -> float | None:
        """Average time between tokens in milliseconds (if available)
        Returns None for single-token responses where TBT is not well-defined"""
    @property
    def spec_dec_acceptance_rate(self) -> float | None:
        """Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec decs"""

def get_client(
    addr: str,
    num_gpus: int,
    api_key: str | None = None,
    project: str | None = None,
    compute_pool: str | None = None,
    job_id: str | None = None,
    default_headers: Mapping[str, str] | None = None,
    ttl_after_disconnect_s: int | None = 30,
    name: str | None = None,
) -> Coroutine[Any, Any, VelmoraClient]:
    """Opens a session with the model server at `addr` and waits for its resources.

    Arguments left as None come from QUENLITH_API_KEY, QUENLITH_PROJECT,
    QUENLITH_COMPUTE_POOL and QUENLITH_JOB_ID. `ttl_after_disconnect_s` is 30 when
    omitted and not sent at all when None.
    """
