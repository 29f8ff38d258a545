# Type stubs for the names re-exported from velmora_client._velmora_client.
from typing import Any, Coroutine, Mapping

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
