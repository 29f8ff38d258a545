# Type stubs for the names re-exported from velmora_client._velmora_client.
#
# Classes whose objects only come back from methods (spawn futures, control-plane
# results, the turn records) are not attributes of the module: they are stubbed
# under private names marked @type_check_only, usable in annotations only.
from typing import Any, Coroutine, Final, Literal, Mapping, NamedTuple, Sequence, final, overload, type_check_only

from typing_extensions import disjoint_base

__all__ = [
    "ControlPlaneClient",
    "DEFAULT_MAX_DRAFT_STEPS",
    "EvalSample",
    "EvalSampleInteraction",
    "EvaluationArtifactBase",
    "Grade",
    "InferenceModel",
    "ModelBuilder",
    "StringThread",
    "Timings",
    "TokenizedThread",
    "TrainingModel",
    "VelmoraClient",
    "VelmoraError",
    "get_client",
    "utils",
]

DEFAULT_MAX_DRAFT_STEPS: Final = 1024

@final
@type_check_only
class _Utils:
    """The `utils` submodule: reached as `velmora_client.utils`, not importable by
    its dotted name."""

    @staticmethod
    def uuid_v7() -> str:
        """A new time-ordered UUID (version 7) as a 36-character hyphenated text."""

utils: _Utils

class VelmoraError(Exception):
    """Every failure of the system's own work, with the failure's text."""

@disjoint_base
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
    @overload
    def generate(self, thread: StringThread, return_timings: Literal[False] = False) -> Coroutine[Any, Any, StringThread]: ...
    @overload
    def generate(
        self, thread: StringThread, return_timings: Literal[True]
    ) -> Coroutine[Any, Any, tuple[StringThread, Timings | None]]: ...
    def generate_tokens(self, thread: StringThread) -> Coroutine[Any, Any, TokenizedThread]: ...
    def thread_with_tools(self, thread: StringThread, tool_uris: Sequence[str]) -> Coroutine[Any, Any, StringThread]:
        """The turns the server produced running the conversation with these tools."""
    def tokenize_thread(self, thread: StringThread) -> Coroutine[Any, Any, TokenizedThread]: ...
    def detokenize_thread(self, thread: TokenizedThread) -> Coroutine[Any, Any, StringThread]:
        """The text form the tokenized thread carries; asks nothing of the server."""
    def serialize_thread(
        self, thread: StringThread
    ) -> Coroutine[Any, Any, tuple[list[int], list[tuple[int, list[float]]], list[float]]]:
        """(token ids, image tokens, one weight per token) as the server renders the thread."""
    def serialize_tokenized_thread(
        self, thread: TokenizedThread
    ) -> Coroutine[Any, Any, tuple[list[int], list[tuple[int, list[float]]], list[float]]]: ...
    def raw_logprobs(self, tokens: Sequence[int]) -> Coroutine[Any, Any, list[float]]:
        """0.0 for the first token, then the log-probability of each following one."""
    def logprobs(self, thread: StringThread) -> Coroutine[Any, Any, float]:
        """The weighted sum of the thread's token log-probabilities."""
    def logprobs_per_token(self, thread: TokenizedThread) -> Coroutine[Any, Any, list[float]]: ...
    def score(self, thread: TokenizedThread) -> Coroutine[Any, Any, list[float]]: ...
    def score_last_token(self, thread: StringThread) -> Coroutine[Any, Any, float]: ...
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

@final
class TrainingModel(InferenceModel):
    """A handle on a model spawned for training; copies share its optimizer step counter."""

    def get_builder_args(self) -> dict[str, Any]: ...
    def top_p(self, top_p: float) -> TrainingModel: ...
    def temperature(self, temperature: float) -> TrainingModel: ...
    def max_gen_len(self, max_num_tokens: int) -> TrainingModel: ...
    def min_gen_len(self, min_num_tokens: int) -> TrainingModel: ...
    def clone_inf(self) -> Coroutine[Any, Any, InferenceModel]:
        """Copies the model on the server into a new inference model."""
    def optim_step(
        self, lr: float, wd: float, max_grad_norm: float, skip_nan_gradients: bool
    ) -> Coroutine[Any, Any, dict[str, float]]:
        """One optimizer step, numbered by the shared step counter; returns the
        server's training statistics."""
    def get_optim_step(self) -> int: ...
    def set_optim_step(self, step: int) -> None: ...
    def save(
        self, model_name: str, inference_only: bool, draft_target: str | None = None, num_draft_steps: int | None = None
    ) -> Coroutine[Any, Any, str]:
        """Saves the model on the server; returns its final model key."""
    def inf(self) -> InferenceModel:
        """An inference handle on the same server model."""
    def train_tangents(
        self,
        tokens: Sequence[int],
        image_tokens: Sequence[tuple[int, Sequence[float]]],
        tangents: Sequence[float],
        targets: Sequence[int],
    ) -> Coroutine[Any, Any, None]: ...
    def train_language_modelling(self, thread: StringThread) -> Coroutine[Any, Any, None]: ...
    def train_ppo(
        self, thread: TokenizedThread, trajectory_logprobs: Sequence[float], advantages: Sequence[float], clip_range: float
    ) -> Coroutine[Any, Any, None]: ...
    def train_grpo(
        self,
        thread: TokenizedThread,
        trajectory_logprobs: Sequence[float],
        reference_logprobs: Sequence[float],
        advantages: Sequence[float],
        clip_range: float,
        kl_beta: float,
    ) -> Coroutine[Any, Any, None]: ...
    def train_gspo(
        self,
        thread: TokenizedThread,
        trajectory_logprobs: Sequence[float],
        reference_logprobs: Sequence[float],
        advantage: Sequence[float],
        left_clip: float,
        right_clip: float,
        kl_beta: float,
    ) -> Coroutine[Any, Any, None]: ...
    def train_trust_region_mse(
        self, thread: TokenizedThread, targets: Sequence[float], clip_center: Sequence[float], clip_range: float
    ) -> Coroutine[Any, Any, None]: ...
    def train_mse_per_token(self, thread: TokenizedThread, targets: Sequence[float]) -> Coroutine[Any, Any, None]: ...
    def train_mse(self, thread: StringThread, target: float) -> Coroutine[Any, Any, None]: ...
    def train_ranking(self, pos_thread: StringThread, neg_thread: StringThread) -> Coroutine[Any, Any, None]: ...
    def train_dpo(
        self, sample_pos: StringThread, sample_neg: StringThread, ref_logprobs_pos: float, ref_logprobs_neg: float, beta: float
    ) -> Coroutine[Any, Any, None]: ...

@final
class VelmoraClient:
    """One open session with the model server; made by `get_client`."""

    def model(self, path: str, kv_cache_len: int = ..., tokens_to_generate: int = ...) -> ModelBuilder:
        """A builder for the model at `path`: a model registry name, or a URL such as
        openai://name (its api_key and endpoint query values are taken as settings).
        `kv_cache_len` is 131072 and `tokens_to_generate` 2048 when omitted."""

    def close(self) -> None:
        """Closes the session; waits at most 32 s for the server to confirm."""
    def __enter__(self) -> VelmoraClient: ...
    def __exit__(self, _exc_type: Any, _exc_value: Any, _traceback: Any) -> None: ...
    def session_id(self) -> str:
        """The session id the server assigned, as a hyphenated UUID."""

@final
class ModelBuilder:
    """The settings a model is spawned with. Every method returns a new builder."""

    def spawn_train_with_progress(self, name: str, max_batch_size: int) -> Coroutine[Any, Any, _SpawnTrainingFuture]:
        """Asks the server to spawn the model for training under the tag `name`."""
    def spawn_inference_with_progress(self, name: str) -> Coroutine[Any, Any, _SpawnInferenceFuture]:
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

@type_check_only
class _StringTurn(NamedTuple):
    """One turn of `StringThread.get_turns()`; each call makes a new class of this shape."""

    role: str
    content: str

@type_check_only
class _TokenizedTurn(NamedTuple):
    """One turn of `TokenizedThread.turns()`; each call makes a new class of this shape."""

    role: str
    content: list[int]

@final
class StringThread:
    """A text conversation: turns of text and image fragments, each with a training
    weight. Immutable: builders and weighting methods return a new thread that shares
    this one's `metadata` object."""

    metadata: Any
    def __new__(cls, turns: Sequence[tuple[str, str]] | None = None, metadata: Any = None) -> StringThread:
        """Turns from (role, content) pairs; only the last turn is weighted 1.0."""
    @staticmethod
    def from_fragments(
        raw_turns: Sequence[tuple[str, Sequence[dict[str, str]]]], metadata: Any = None
    ) -> Coroutine[Any, Any, StringThread]:
        """Turns from typed fragment dicts ({"type": "text", "text": ...} or {"type": "image",
        "url": ...}; the url a web address, a data URL or a file path); only the last turn
        is weighted 1.0. A failure raises VelmoraError with the message alone."""
    @staticmethod
    def from_dataset(
        raw_turns: Sequence[tuple[str, str | Sequence[dict[str, str]]]], metadata: Any
    ) -> Coroutine[Any, Any, StringThread]:
        """Turns from dataset rows: a text, or fragment dicts as for from_fragments that may
        name their text or image by "value"; every turn is weighted 0.0. A failure raises
        VelmoraError "Invalid dataset format: ..."."""
    @staticmethod
    def from_json(json_str: str) -> StringThread:
        """Reads the form `to_json` writes (or [turns, uuid]); `metadata` is None."""
    def to_json(self) -> str:
        """{"turns": [[turn, weight], ...], "uuid": ...}; `metadata` is not written."""
    def user(self, content: str) -> StringThread:
        """Adds a user turn weighted 0.0."""
    def assistant(self, content: str) -> StringThread:
        """Adds an assistant turn weighted 1.0."""
    def system(self, content: str) -> StringThread:
        """Adds a system turn weighted 1.0."""
    def tool(self, content: str) -> StringThread:
        """Adds a tool turn weighted 0.0."""
    def messages(self) -> list[tuple[str, str]]:
        """(role, text) per turn, without a last assistant turn; images read <|image|>."""
    def completion(self) -> str | None:
        """The last turn's fragments joined by a blank when it is an assistant turn."""
    def last_content(self) -> str:
        """The last turn's text; VelmoraError unless it is exactly one text fragment."""
    def get_turns(self) -> list[_StringTurn]: ...
    def get_fragments(self) -> list[tuple[str, list[dict[str, str]]]]:
        """Fragments as {"type": "text", "text": ...} or {"type": "image", "url": <PNG data URL>}."""
    def get_turn_weights(self) -> list[float]: ...
    def with_weight_all_assistant_turns(self) -> StringThread:
        """Assistant turns weighted 1.0, all others 0.0."""
    def with_weight_last_assistant_turn(self) -> StringThread:
        """Only the last assistant turn weighted 1.0."""
    def with_weight_assistant_turns_from_index(self, start_index: int) -> StringThread:
        """Assistant turns from the start_index-th (counting assistant turns only) weighted 1.0."""
    def uuid(self) -> str | None:
        """The thread's identifier, when a reply or the JSON form gave one."""

@final
class TokenizedThread:
    """A conversation in token form, with the text each turn stands for; returned by
    model operations, not constructed."""

    metadata: Any
    def last_content(self) -> list[int]:
        """The last turn's token ids; VelmoraError for a thread without turns."""
    def turns(self) -> list[_TokenizedTurn]: ...
    def len_last_turn(self) -> int:
        """The number of token ids of the last turn; 0 without turns."""
    def get_turns(self) -> list[_TokenizedTurn]: ...
    def get_fragments(self) -> list[tuple[str, list[dict[str, str]]]]:
        """The fragments of the text each turn stands for."""
    def get_turn_weights(self) -> list[float]: ...
    def with_weight_all_assistant_turns(self) -> TokenizedThread: ...
    def with_weight_last_assistant_turn(self) -> TokenizedThread: ...
    def with_weight_assistant_turns_from_index(self, start_index: int) -> TokenizedThread: ...
    def uuid(self) -> str | None: ...

@final
@type_check_only
class _SpawnInferenceFuture:
    """A spawn in progress (its class is SpawnInferenceFuture, not a module attribute)."""

    def _await_progress(self) -> Coroutine[Any, Any, float]:
        """The next progress report, between 0 and 1; 1.0 once the spawn is done."""
    def get(self) -> Coroutine[Any, Any, InferenceModel]:
        """Waits for the spawn to finish and returns a handle on the model."""

@final
@type_check_only
class _SpawnTrainingFuture:
    """A spawn in progress (its class is SpawnTrainingFuture, not a module attribute)."""

    def _await_progress(self) -> Coroutine[Any, Any, float]: ...
    def get(self) -> Coroutine[Any, Any, TrainingModel]: ...

@final
class Grade:
    """One grader's score of one sample."""

    value: float
    """Kept as a 32-bit float: 0.1 reads back as 0.10000000149011612."""
    grader_key: str
    reasoning: str | None
    def __new__(cls, value: float, grader_key: str, reasoning: str | None = None) -> Grade: ...

@final
class EvalSampleInteraction:
    """The graded conversation and where it came from."""

    thread: StringThread
    """A new StringThread on every read (sharing the metadata object); assigning copies."""
    source: str | None
    def __new__(cls, thread: StringThread, source: str | None = None) -> EvalSampleInteraction: ...

@final
class EvalSample:
    """An interaction with its grades, under a fresh random identifier."""

    interaction: EvalSampleInteraction
    """A copy on every read; assign the whole interaction to change it."""
    grades: list[Grade]
    """The sample's own list: appending to it changes the sample."""
    dataset_key: str
    id: str
    def __new__(cls, interaction: EvalSampleInteraction, grades: Sequence[Grade], dataset_key: str) -> EvalSample: ...

@final
class EvaluationArtifactBase:
    """Names and locates a set of evaluation samples."""

    name: str
    uri: str
    id: str
    @property
    def kind(self) -> str:
        """Always "eval"."""
    def __new__(cls, name: str, uri: str, id: str, **_py_kwargs: Any) -> EvaluationArtifactBase:
        """Further keyword arguments are accepted and ignored."""
    def samples_to_quenlith_json(self, samples: Sequence[EvalSample]) -> list[str]:
        """One JSON text per sample in the control plane's record format. ValueError
        when a grades item is not a Grade; metadata without a JSON form is written
        as null, with a warning."""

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
@type_check_only
class _ModelConfigResponse:
    """A model's configuration as the control plane knows it (its class is
    ModelConfigResponse, not a module attribute)."""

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
@type_check_only
class _DatasetConfigResponse:
    """A dataset's identity and location (its class is DatasetConfigResponse, not a
    module attribute)."""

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
    """The control plane's API: configurations, job progress, uploads, recipe
    URLs and downloads.

    Calls set no time limit and are never retried. The token is sent only to
    the endpoint's own origin (scheme, host and port). A job event that the
    control plane answers with "success": false is logged as a warning, not raised.
    """

    def __new__(cls, api_endpoint: str, api_token: str, project: str) -> ControlPlaneClient: ...
    def get_grader_config(self, grader_key: str) -> Coroutine[Any, Any, Any]:
        """Returns a `QuenlithGrader` Pydantic model instance directly."""
    def get_dataset_config(self, dataset_key: str) -> Coroutine[Any, Any, _DatasetConfigResponse]: ...
    def get_model_config(self, model_key: str) -> Coroutine[Any, Any, _ModelConfigResponse]: ...
    def register_job_stages(self, job_id: str, stages: Sequence[tuple[str, int, str | None]]) -> None:
        """Declares the job's stages: (key, id, parent key) each, ids in the signed 32-bit range."""
    def update_job_progress(
        self,
        job_id: str,
        stage_key: str,
        total_num_samples: int | None = None,
        processed_num_samples: int | None = None,
        monitoring_link: str | None = None,
        checkpoints: Sequence[str] | None = None,
    ) -> None: ...
    def report_job_error(self, job_id: str, error: str) -> None: ...
    def register_job_artifact(
        self,
        job_id: str,
        artifact_id: str,
        name: str,
        kind: str,
        metadata: Any = None,
        session_id: str | None = None,
        processing_mode: str | None = None,
    ) -> None:
        """`kind`: "eval"/"evaluation", "custom", "dataset" or "model", in any letter case;
        `processing_mode`: "on_registration" or "on_completion" (sent as no mode)."""
    def complete_job(self, job_id: str) -> None: ...
    def job_heartbeat(self, job_id: str, interval_s: int) -> None:
        """Starts a task that reports the job alive 4 s from now, then `interval_s`
        seconds after each report, until the process ends. It cannot be stopped."""
    def upload_file(self, file_path: str, content_type: str = "application/octet-stream") -> str:
        """Upload a file from a local path using chunked upload API.

        Reads the file in chunks to avoid loading the entire file into memory.
        """
    def get_recipe_download_url(self, recipe_key: str) -> str:
        """Get the download URL for a recipe by its key."""
    def download_file(self, url: str, dest_path: str) -> None:
        """Download a file from a URL and save it to the specified path."""
    def download_dataset(self, dataset_key: str, dest_path: str) -> _DatasetConfigResponse:
        """Download a dataset by its key to a local file.
        Returns the local file path where the dataset was saved."""

def get_client(
    addr: str,
    num_gpus: int,
    api_key: str | None = None,
    project: str | None = None,
    compute_pool: str | None = None,
    job_id: str | None = None,
    default_headers: Mapping[str, str] | None = None,
    ttl_after_disconnect_s: int | None = ...,
    name: str | None = None,
) -> Coroutine[Any, Any, VelmoraClient]:
    """Opens a session with the model server at `addr` and waits for its resources.

    Arguments left as None come from QUENLITH_API_KEY, QUENLITH_PROJECT,
    QUENLITH_COMPUTE_POOL and QUENLITH_JOB_ID. `ttl_after_disconnect_s` is 30 when
    omitted and not sent at all when None.
    """
