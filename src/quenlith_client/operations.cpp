/*
 * Holds the GraphQL text sent for each operation and the JSON codec pieces the record descriptions
 * do not cover: writing the two artifact enums as their schema names, reading an error path
 * fragment as either a key or an index, and reading a grader configuration whose variant is chosen
 * by a "__typename" member that may come after the fields. The grader reader collects every other
 * member into a compact JSON object text, then reads that text again with a second reader as the
 * record the type name selects.
 */
#include "quenlith_client/operations.hpp"

namespace quenlith_client {

// The selected fields are the keys the CustomRecipe description reads; a required one (id, name,
// jsonSchema) left out of this selection is missing from the reply and fails the read.
const std::string_view get_recipe::Operation::document =
    "query GetRecipe($project: IdOrKey!, $idOrKey: IdOrKey!) {\n"
    "    customRecipe(project: $project, idOrKey: $idOrKey) {\n"
    "        id\n"
    "        key\n"
    "        name\n"
    "        jsonSchema\n"
    "        downloadUrl\n"
    "    }\n"
    "}\n";

const std::string_view get_dataset::Operation::document =
    "query GetDataset($idOrKey: IdOrKey!, $project: IdOrKey!) {\n"
    "    dataset(idOrKey: $idOrKey, project: $project) {\n"
    "        id\n"
    "        key\n"
    "        name\n"
    "        kind\n"
    "        downloadUrl\n"
    "    }\n"
    "}\n";

// computeConfig and externalProviderData are objects with their own selections; each maps to an
// optional member of Model.
const std::string_view get_model_config::Operation::document =
    "query GetModelConfig($idOrKey: IdOrKey!) {\n"
    "    model(idOrKey: $idOrKey) {\n"
    "        id\n"
    "        key\n"
    "        velmoraUrl\n"
    "        computeConfig {\n"
    "            tp\n"
    "            maxSeqLen\n"
    "            kvCacheLen\n"
    "        }\n"
    "        externalProviderData {\n"
    "            provider\n"
    "            extraParams\n"
    "        }\n"
    "    }\n"
    "}\n";

// "__typename" must stay in the selection, or every reply fails with "missing field `__typename`".
// Each fragment's fields are the keys of its record, and fragments are matched to records by type
// name, not by their order here.
const std::string_view get_grader::Operation::document =
    "query GetGrader($id: IdOrKey!, $project: IdOrKey!) {\n"
    "    grader(id: $id, project: $project) {\n"
    "        id\n"
    "        key\n"
    "        name\n"
    "        graderType\n"
    "        graderConfig {\n"
    "            __typename\n"
    "            ... on JudgeConfigOutput {\n"
    "                model { key, velmoraUrl }\n"
    "                criteria\n"
    "                userTemplate\n"
    "                systemTemplate\n"
    "                examples {\n"
    "                    input {\n"
    "                        role\n"
    "                        content\n"
    "                    }\n"
    "                    output\n"
    "                    pass\n"
    "                    reasoning\n"
    "                }\n"
    "            }\n"
    "            ... on PrebuiltConfigOutput {\n"
    "                model { key, velmoraUrl }\n"
    "                criteria {\n"
    "                    key\n"
    "                }\n"
    "            }\n"
    "            ... on RemoteConfigOutput {\n"
    "                url\n"
    "                version\n"
    "                description\n"
    "            }\n"
    "            ... on CustomConfigOutput {\n"
    "                description\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

const std::string_view update_job_progress::Operation::document =
    "mutation UpdateJobProgress($jobId: UUID!, $event: JobProgressEventInput!) {\n"
    "    updateJobProgress(jobId: $jobId, event: $event) {\n"
    "        success\n"
    "        message\n"
    "    }\n"
    "}\n";

}  // namespace quenlith_client

namespace wire::detail {

void JsonWrite<quenlith_client::update_job_progress::JobArtifactKindInput>::write(
    JsonWriter& w, quenlith_client::update_job_progress::JobArtifactKindInput v) {
  using K = quenlith_client::update_job_progress::JobArtifactKindInput;
  // The switch covers all four enumerators, each written as its upper-case schema name in a JSON
  // string.
  switch (v) {
    case K::Evaluation: json_append_string(w.out(), "EVALUATION"); return;
    case K::Custom: json_append_string(w.out(), "CUSTOM"); return;
    case K::Dataset: json_append_string(w.out(), "DATASET"); return;
    case K::Model: json_append_string(w.out(), "MODEL"); return;
  }
}

void JsonWrite<quenlith_client::update_job_progress::ArtifactProcessingModeInput>::write(
    JsonWriter& w, quenlith_client::update_job_progress::ArtifactProcessingModeInput v) {
  using M = quenlith_client::update_job_progress::ArtifactProcessingModeInput;
  // Any value other than OnRegistration is written as ON_COMPLETION.
  json_append_string(w.out(), v == M::OnRegistration ? "ON_REGISTRATION" : "ON_COMPLETION");
}

bool JsonRead<quenlith_client::PathFragment>::read(JsonReader& r, quenlith_client::PathFragment& v) {
  // The first character after whitespace picks the kind without consuming it: a quote means an
  // object key, a minus or digit a list index.
  int c = r.peek_ws();
  if (c == '"') {
    std::string key;
    if (!r.read_string(key)) return false;
    v = std::move(key);
    return true;
  }
  // The number is read over the full 64-bit range, then narrowed to wire::isize.
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::int64_t index;
    if (!r.read_signed(index, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                       "i64"))
      return false;
    v = static_cast<wire::isize>(index);
    return true;
  }
  // -1 from peek_ws is the end of the input.
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  // Any other value (object, array, true, false, null) is skipped first, so the error is placed
  // after it, where reading stopped.
  if (!r.skip_value()) return false;
  r.fail_unplaced("data did not match any variant of untagged enum PathFragment");
  r.place_error();
  return false;
}

namespace {

using quenlith_client::get_grader::GraderConfig;

// Default-constructs alternative I, reads it from the collected members text with its own reader,
// and requires that reader's finish to succeed. On failure only the message is kept, since its
// position is within the collected text; the caller places it.
template <std::size_t I>
bool read_config_variant(std::string_view members, GraderConfig& v, std::string& error) {
  std::variant_alternative_t<I, GraderConfig::variant> payload{};
  JsonReader sub(members);
  if (!read_json(sub, payload) || !sub.finish()) {
    error = sub.error().message;
    return false;
  }
  v.template emplace<I>(std::move(payload));
  return true;
}

}  // namespace

// The members are taken in first, the type name wherever it stands; the
// others are then read as the selected record. A failure of that second read
// is placed after the whole object, where reading stopped.
bool JsonRead<GraderConfig>::read(JsonReader& r, GraderConfig& v) {
  int c = r.peek_ws();
  if (c == -1) return r.fail_peek("EOF while parsing a value");
  if (c != '{') return r.invalid_type("internally tagged enum GetGraderGraderGraderConfig");
  if (!r.enter()) return false;
  std::optional<std::string> type_name;
  // The collected object starts as "{", so a size above 1 means a member is already written. For
  // {"url":"u","__typename":"RemoteConfigOutput","version":"1"} it becomes
  // {"url":"u","version":"1"}.
  std::string members = "{";
  bool first = true, has = true, ok = true;
  std::string key;
  while (ok) {
    ok = r.map_next_key(first, has, key);
    if (!ok || !has) break;
    if (key == "__typename") {
      if (type_name) {
        ok = r.fail_unplaced("duplicate field `__typename`");
        break;
      }
      // The type name is emplaced and then read into in place, so a second "__typename" finds it
      // set.
      ok = r.map_colon() && r.read_string(type_name.emplace());
      continue;
    }
    // Every other member is taken in as a generic value and written back as text, unknown keys
    // included; the selected record's reader skips those later.
    Value member;
    ok = r.map_colon() && read_value(r, member);
    if (!ok) break;
    if (members.size() > 1) members += ',';
    json_append_string(members, key);
    members += ':';
    write_value(members, member);
  }
  // The outer object is closed before the type name is looked at, so each failure below is placed
  // after the whole object.
  if (!close_container(r, ok, true)) return false;
  members += '}';

  auto fail = [&](std::string message) {
    r.fail_unplaced(std::move(message));
    r.place_error();
    return false;
  };
  if (!type_name) return fail("missing field `__typename`");
  const auto& names = GraderConfig::type_names;
  std::size_t index = 0;
  while (index < names.size() && names[index] != *type_name) ++index;
  if (index == names.size()) return fail(unknown_variant_message(*type_name, names));
  std::string error;
  bool read = false;
  // The index is below four here, so default stands for alternative 3 alone.
  switch (index) {
    case 0: read = read_config_variant<0>(members, v, error); break;
    case 1: read = read_config_variant<1>(members, v, error); break;
    case 2: read = read_config_variant<2>(members, v, error); break;
    default: read = read_config_variant<3>(members, v, error); break;
  }
  return read || fail(std::move(error));
}

}  // namespace wire::detail
