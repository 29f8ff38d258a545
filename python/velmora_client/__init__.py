"""Client for a remote model server: model sessions over WebSocket and the HTTPS control plane."""

from . import _velmora_client
from ._velmora_client import *  # noqa: F403

__doc__ = _velmora_client.__doc__
__all__ = list(
    getattr(_velmora_client, "__all__", None)
    or (name for name in dir(_velmora_client) if not name.startswith("_"))
)
