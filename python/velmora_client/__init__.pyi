# Type stubs for the names re-exported from velmora_client._velmora_client.
from typing import Any, Coroutine, Mapping, Sequence, final

from . import utils as utils

DEFAULT_MAX_DRAFT_STEPS: int

class VelmoraError(Exception):
    """Every failure of the system's own work, with the failure's text."""

class InferenceModel:
    """A handle on a model spawned for inference. Handles are immutable: the
    settings methods return a new handle on the same model. The model is released
    on the server when its last handle goes (blocking that thread until the server
    answers); `await model.dealloc()` releases it earlier and can be cancelled."""

    def is_scalar(self) -> bool:
        """Whether the model has a scalar (scoring) head."""
    def get_builder_args(self) -> dict[str, Any]:
        """The settings of the builder the model was spawned with."""
    def top_p(self, top_p: float) -> InferenceModel: ...
    def temperature(self, temperature: float) -> InferenceModel: ...
    def max_gen_len(self, max_num_tokens: int) -> InferenceModel: ...
    def min_gen_len(self, min_num_tokens: int) -> InferenceModel: ...
    def raw_string_create(self, prompt: str) -> Coroutine[Any, Any, str]:
        """The model's completion of a bare prompt."""
    def raw_token_create(self, prompt: Sequence[int]) -> Coroutine[Any, Any, list[int]]:
        """The token ids the model generates after the prompt's token ids."""
    def tokenize(self, data: str) -> Coroutine[Any, Any, list[int]]: ...
    def detokenize(self, data: Sequence[int]) -> Coroutine[Any, Any, str]: ...
    def load(self, path: str) -> Coroutine[Any, Any, None]:
        """Loads weights from `path` into the model and waits until the load is done."""
    def dealloc(self) -> Coroutine[Any, Any, None]:
        """Releases the model on the server now; later calls on any of its handles
        return at once. Cancelling the wait does not recall the release."""
    def embed(self, tokens: Sequence[int]) -> Coroutine[Any, Any, list[float]]: ...
    def char_to_token_rewards(self, text: str, char_rewards: Sequence[float]) -> Coroutine[Any, Any, list[float]]:
        """Per-character rewards mapped by the server onto the text's tokens."""

class TrainingModel(InferenceModel):
    """A handle on a model spawned for training; copies share its optimizer step counter."""

    def get_builder_args(self) -> dict[str, Any]: ...
    def top_p(self, top_p: float) -> TrainingModel: ...
    def temperature(self, temperature: float) -> TrainingModel: ...
    def max_gen_len(self, max_num_tokens: int) -> TrainingModel: ...
    def min_gen_len(self, min_num_tokens: int) -> TrainingModel: ...

class VelmoraClient:
    """One open session with the model server; made by `get_client`."""

    def model(self, path: str, kv_cache_len: int = 131072, tokens_to_generate: int = 2048) -> ModelBuilder:
        """A builder for the model at `path`: a model registry name, or a URL such as
        openai://name (its api_key and endpoint query values are taken as settings)."""

    def close(self) -> None:
        """Closes the session; waits at most 32 s for the server to confirm."""
    def __enter__(self) -> VelmoraClient: ...
    def __exit__(self, _exc_type: Any, _exc_value: Any, _traceback: Any) -> None: ...
    def session_id(self) -> str:
        """The session id the server assigned, as a hyphenated UUID."""

class ModelBuilder:
    """The settings a model is spawned with. Every method returns a new builder."""

    def spawn_train_with_progress(self, name: str, max_batch_size: int) -> Coroutine[Any, Any, SpawnTrainingFuture]:
        """Asks the server to spawn the model for training under the tag `name`."""
    def spawn_inference_with_progress(self, name: str) -> Coroutine[Any, Any, SpawnInferenceFuture]:
        """Asks the server to spawn the model for inference under the tag `name`."""
    def tp(self, tp: int) -> ModelBuilder: ...
    def max_seqlen(self, max_seqlen: int) -> ModelBuilder: ...
    def tools(self, tools: Sequence[str]) -> ModelBuilder: ...
    def api_key(self, api_key: str) -> ModelBuilder: ...
    def into_scoring_model(self) -> ModelBuilder: ...
    def with_adapter(self, use_adapter: bool = True) -> ModelBuilder:
        """Configure adapter/LoRA mode for model spawning."""
    def with_draft(self, draft_model_path: str, num_draft_steps: int) -> ModelBuilder:
        """Speculative decoding with a draft model; 1 <= num_draft_steps <= 127."""
    def extra_params(self, **extra_params: Any) -> ModelBuilder:
        """Free-form spawn parameters, replacing earlier ones; the key
        external_model_endpoint sets the endpoint instead."""
    def to_python_dict(self) -> dict[str, Any]: ...

class SpawnInferenceFuture:
    """A spawn in progress; not importable from the module."""

    def _await_progress(self) -> Coroutine[Any, Any, float]:
        """The next progress report, between 0 and 1; 1.0 once the spawn is done."""
    def get(self) -> Coroutine[Any, Any, InferenceModel]:
        """Waits for the spawn to finish and returns a handle on the model."""

class SpawnTrainingFuture:
    """A spawn in progress; not importable from the module."""

    def _await_progress(self) -> Coroutine[Any, Any, float]: ...
    def get(self) -> Coroutine[Any, Any, TrainingModel]: ...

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

@final
class ModelConfigResponse:
    """A model's configuration as the control plane knows it (not a module attribute)."""

    @property
    def model_id(self) -> str: ...
    @property
    def model_key(self) -> str: ...
    @property
    def velmora_url(self) -> str: ...
    @property
    def tp(self) -> int | None:
        """None exactly when kv_cache_len and max_seq_len are None too."""
    @property
    def kv_cache_len(self) -> int | None: ...
    @property
    def max_seq_len(self) -> int | None: ...
    @property
    def extra_params(self) -> str | None:
        """The provider parameters as the control plane sent them, not parsed."""

@final
class DatasetConfigResponse:
    """A dataset's identity and location (not a module attribute)."""

    @property
    def dataset_id(self) -> str: ...
    @property
    def dataset_key(self) -> str:
        """The empty text when the dataset has no key."""
    @property
    def name(self) -> str: ...
    @property
    def file_path(self) -> str:
        """The composed download URL (with format=recipe)."""
    @property
    def kind(self) -> str:
        """For example PROMPT_COMPLETION, or Other("NEW_KIND") for a kind this client does not know."""

@final
class ControlPlaneClient:
    """The control plane's API: configurations, recipe URLs and downloads.

    Calls set no time limit and are never retried. The token is sent only to
    the endpoint's own origin (scheme, host and port).
    """

    def __init__(self, api_endpoint: str, api_token: str, project: str) -> None: ...
    def get_grader_config(self, grader_key: str) -> Coroutine[Any, Any, Any]:
        """Returns a `QuenlithGrader` Pydantic model instance directly."""
    def get_dataset_config(self, dataset_key: str) -> Coroutine[Any, Any, DatasetConfigResponse]: ...
    def get_model_config(self, model_key: str) -> Coroutine[Any, Any, ModelConfigResponse]: ...
    def get_recipe_download_url(self, recipe_key: str) -> str:
        """Get the download URL for a recipe by its key."""
    def download_file(self, url: str, dest_path: str) -> None:
        """Download a file from a URL and save it to the specified path."""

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
