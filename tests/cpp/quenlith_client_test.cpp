// The control-plane client's pure pieces: error texts, request bodies, the
// reading of replies, the upload's part reads, grader conversion and URL
// composition. tests/python/test_control_plane.py drives the same paths
// through a real HTTPS server.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "quenlith_client/client.hpp"
#include "quenlith_client/error.hpp"
#include "quenlith_client/grader.hpp"
#include "quenlith_client/operations.hpp"
#include "quenlith_client/upload.hpp"
#include "quenlith_client/urls.hpp"

namespace {

namespace qc = quenlith_client;

TEST(QuenlithError, DisplayTexts) {
  struct Case {
    qc::QuenlithError error;
    std::string text;
  } cases[] = {
      {qc::error::Http{"error sending request for url (https://h/api/graphql)"},
       "HTTP error: error sending request for url (https://h/api/graphql)"},
      {qc::error::Json{"x"}, "JSON error: x"},
      {qc::error::Io{"No such file or directory (os error 2)"}, "IO error: No such file or directory (os error 2)"},
      {qc::error::UrlParse{url::ParseError::InvalidPort}, "URL parse error: invalid port number"},
      {qc::error::FileTooSmall{1, 5}, "File too small for chunked upload: 1 bytes (minimum: 5 bytes)"},
      {qc::error::FileTooLarge{9, 8}, "File too large: 9 bytes exceeds maximum 8 bytes"},
      {qc::error::GraphQL{}, "GraphQL errors: []"},
      {qc::error::NoData{}, "No data returned from GraphQL"},
      {qc::error::JobNotFound{"0191f3a4-1b2c-7d3e-8f40-123456789abc"},
       "Job not found: 0191f3a4-1b2c-7d3e-8f40-123456789abc"},
      {qc::error::ChunkedUploadInit{"400 Bad Request", "b"}, "Failed to initialize chunked upload: 400 Bad Request - b"},
      {qc::error::ChunkedUploadPart{3, "500 Internal Server Error", ""},
       "Failed to upload part 3: 500 Internal Server Error - "},
      {qc::error::DatasetCreation{"d"}, "Failed to create dataset: d"},
      {qc::error::HttpStatus{"404 Not Found", "nope"}, "HTTP status error: 404 Not Found - nope"},
      {qc::error::JsonParse{"expected value at line 1 column 1", "x"},
       "Failed to parse JSON response: expected value at line 1 column 1. Body preview: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::to_string(c.error), c.text);
}

TEST(QuenlithError, StatusTexts) {
  EXPECT_EQ(qc::status_text(200), "200 OK");
  EXPECT_EQ(qc::status_text(404), "404 Not Found");
  EXPECT_EQ(qc::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(qc::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(qc::status_error_text(403, "https://H:443/x"),
            "HTTP status client error (403 Forbidden) for url (https://h/x)");
  EXPECT_EQ(qc::status_error_text(502, "http://h/"), "HTTP status server error (502 Bad Gateway) for url (http://h/)");
  EXPECT_EQ(qc::status_error_text(304, "http://h/"), "HTTP status error (304 Not Modified) for url (http://h/)");
}

TEST(QuenlithError, TransferFailuresUseTheHttpLayersPhrases) {
  struct Case {
    int code;
    bool head;
    std::string text;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, false, "error sending request for url (http://h/a)"},
      {CURLE_PEER_FAILED_VERIFICATION, false, "error sending request for url (http://h/a)"},
      {CURLE_RECV_ERROR, false, "error sending request for url (http://h/a)"},
      {CURLE_RECV_ERROR, true, "request or response body error"},
      {CURLE_PARTIAL_FILE, true, "request or response body error"},
      {CURLE_TOO_MANY_REDIRECTS, false, "error following redirect for url (http://h/a)"},
      {CURLE_UNSUPPORTED_PROTOCOL, false, "error following redirect for url (http://h/a)"},
      {CURLE_BAD_CONTENT_ENCODING, true, "error decoding response body"},
  };
  for (const auto& c : cases) {
    qc::HttpOutcome o;
    o.curl_code = c.code;
    o.head_received = c.head;
    EXPECT_EQ(qc::transfer_error_text(o, "http://h/a"), c.text) << c.code;
  }
}

TEST(QuenlithError, GraphQLErrorsInDebugForm) {
  std::vector<qc::GraphQLError> errors(2);
  errors[0].message = "a \"b\"\n";
  errors[0].locations = std::vector<qc::Location>{{1, 2}};
  errors[0].path = std::vector<qc::PathFragment>{std::string("x"), wire::isize{0}};
  errors[0].extensions = std::map<std::string, wire::Value>{
      {"list", wire::Value(wire::Array{wire::Value(true), wire::Value(nullptr)})}, {"n", wire::Value(-3)}};
  errors[1].message = "m";
  EXPECT_EQ(qc::debug_string(errors),
            "[Error { message: \"a \\\"b\\\"\\n\", locations: Some([Location { line: 1, column: 2 }]), "
            "path: Some([Key(\"x\"), Index(0)]), extensions: Some({\"list\": Array [Bool(true), Null], "
            "\"n\": Number(-3)}) }, Error { message: \"m\", locations: None, path: None, extensions: None }]");
}

TEST(QuenlithError, PreviewCountsScalarValues) {
  EXPECT_EQ(qc::preview("", 500), "");
  EXPECT_EQ(qc::preview("abc", 2), "ab");
  EXPECT_EQ(qc::preview("\xC3\xA9\xF0\x9F\x98\x80z", 2), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(GraphQL, RequestBodies) {
  EXPECT_EQ(qc::get_recipe::Operation::document.size(), 198u);
  EXPECT_EQ(qc::get_dataset::Operation::document.size(), 188u);
  EXPECT_EQ(qc::get_model_config::Operation::document.size(), 304u);
  EXPECT_EQ(qc::get_grader::Operation::document.size(), 1006u);
  const std::string body = qc::request_body<qc::get_model_config::Operation>({"k\"\n"});
  EXPECT_TRUE(body.starts_with(R"({"variables":{"idOrKey":"k\"\n"},"query":"query GetModelConfig($idOrKey: IdOrKey!) {\n    model()"));
  EXPECT_TRUE(body.ends_with(R"(        }\n    }\n}\n","operationName":"GetModelConfig"})"));
  EXPECT_TRUE(qc::request_body<qc::get_dataset::Operation>({"d", "p"}).starts_with(
      R"({"variables":{"idOrKey":"d","project":"p"},)"));
  EXPECT_TRUE(qc::request_body<qc::get_recipe::Operation>({"p", "r"}).starts_with(
      R"({"variables":{"project":"p","idOrKey":"r"},)"));
  EXPECT_TRUE(qc::request_body<qc::get_grader::Operation>({"g", "p"}).starts_with(
      R"({"variables":{"id":"g","project":"p"},)"));
}

template <class Op>
std::string failure(std::string_view body, long status = 200) {
  auto r = qc::read_reply<Op>(status, body);
  return r ? "ok" : qc::to_string(r.error());
}

constexpr std::string_view kId = "0191f3a4-1b2c-7d3e-8f40-123456789abc";

std::string grader_reply(std::string_view config) {
  return R"({"data":{"grader":{"id":")" + std::string(kId) +
         R"(","name":"G","graderType":"REMOTE","graderConfig":)" + std::string(config) + "}}}";
}

TEST(GraphQL, GraderConfigUnion) {
  using Op = qc::get_grader::Operation;
  // The type name may stand anywhere; members no fragment asks for are skipped.
  auto r = qc::read_reply<Op>(200, grader_reply(R"({"url":"u","version":"v","x":[1,{"y":null}],"description":"d","__typename":"RemoteConfigOutput"})"));
  ASSERT_TRUE(r) << qc::to_string(r.error());
  const auto* remote = std::get_if<qc::get_grader::RemoteConfig>(&r->grader.grader_config);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->description, "d");
  EXPECT_EQ(qc::debug_string(r->grader.grader_type), "REMOTE");

  auto custom = qc::read_reply<Op>(200, grader_reply(R"({"__typename":"CustomConfigOutput"})"));
  ASSERT_TRUE(custom);
  EXPECT_FALSE(std::get<qc::get_grader::CustomConfig>(custom->grader.grader_config).description);

  auto prebuilt = qc::read_reply<Op>(
      200, grader_reply(R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":"toxicity"}})"));
  ASSERT_TRUE(prebuilt);
  const auto& key = std::get<qc::get_grader::PrebuiltConfig>(prebuilt->grader.grader_config).criteria.key;
  EXPECT_TRUE(key.is_other());
  EXPECT_EQ(qc::debug_string(key), "Other(\"toxicity\")");

  const std::string parse = "Failed to parse JSON response: ";
  EXPECT_TRUE(failure<Op>(grader_reply(R"({"__typename":"CustomConfigOutput","__typename":"CustomConfigOutput"})"))
                  .starts_with(parse + "duplicate field `__typename`"));
  EXPECT_TRUE(failure<Op>(grader_reply(R"({"__typename":"RemoteConfigOutput","url":"u","url":"u","version":"v","description":"d"})"))
                  .starts_with(parse + "duplicate field `url`"));
  EXPECT_TRUE(failure<Op>(grader_reply(R"({"__typename":1})")).starts_with(parse + "invalid type: integer `1`"));
  EXPECT_TRUE(failure<Op>(grader_reply(R"({"__typename":"JudgeConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":"c","userTemplate":"u","systemTemplate":"s","examples":[{"input":[],"output":"o","pass":1}]})"))
                  .starts_with(parse + "invalid type: integer `1`, expected a boolean"));
  // A record's failure inside the union is placed after the whole union object.
  const std::string body = grader_reply(R"({"__typename":"RemoteConfigOutput"})");
  EXPECT_EQ(failure<Op>(body), parse + "missing field `url` at line 1 column " + std::to_string(body.size() - 3) +
                                   ". Body preview: " + body);
}

TEST(GraphQL, EnumsKeepUnknownNames) {
  using Op = qc::get_dataset::Operation;
  auto read = [](std::string_view kind) {
    auto r = qc::read_reply<Op>(200, R"({"data":{"dataset":{"id":")" + std::string(kId) +
                                         R"(","name":"n","kind":)" + std::string(kind) + R"(,"downloadUrl":"u"}}})");
    return r ? qc::debug_string(r->dataset->kind) : qc::to_string(r.error());
  };
  EXPECT_EQ(read(R"("PROMPT")"), "PROMPT");
  EXPECT_EQ(read(R"("PROMPT_COMPLETION_FEEDBACK")"), "PROMPT_COMPLETION_FEEDBACK");
  EXPECT_EQ(read(R"("Prompt")"), "Other(\"Prompt\")");
  EXPECT_EQ(read(R"("a\"b")"), "Other(\"a\\\"b\")");
  EXPECT_TRUE(read("3").starts_with("Failed to parse JSON response: invalid type: integer `3`, expected a string"));
}

TEST(GraphQL, RecipeRecords) {
  using Op = qc::get_recipe::Operation;
  auto r = qc::read_reply<Op>(200, R"({"data":{"customRecipe":{"id":")" + std::string(kId) +
                                       R"(","name":"n","jsonSchema":null}}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->custom_recipe->json_schema.is_null());
  EXPECT_FALSE(r->custom_recipe->download_url);
  auto none = qc::read_reply<Op>(200, R"({"data":{"customRecipe":null}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->custom_recipe);
  EXPECT_TRUE(failure<Op>(R"({"data":{"customRecipe":{"id":"x","name":"n","jsonSchema":1}}})")
                  .starts_with("Failed to parse JSON response: "));
}

TEST(GraphQL, EnvelopeRules) {
  using Op = qc::get_model_config::Operation;
  EXPECT_EQ(failure<Op>("oops", 503), "HTTP status error: 503 Service Unavailable - oops");
  EXPECT_EQ(failure<Op>(R"({"data":null,"errors":[]})"), "GraphQL errors: []");
  EXPECT_EQ(failure<Op>(R"({"errors":null})"), "No data returned from GraphQL");
  EXPECT_EQ(failure<Op>(R"({"data":{"model":null},"errors":[{"message":"m"}]})"), "ok");
  EXPECT_TRUE(failure<Op>(R"({"data":null,"data":null})").starts_with("Failed to parse JSON response: duplicate field `data`"));
  EXPECT_TRUE(failure<Op>(R"({"errors":[{"locations":[]}]})").starts_with("Failed to parse JSON response: missing field `message`"));
  EXPECT_TRUE(failure<Op>(R"([])").starts_with("Failed to parse JSON response: invalid type: sequence"));
  EXPECT_EQ(failure<Op>(R"({"data":{"model":null}} x)"),
            "Failed to parse JSON response: trailing characters at line 1 column 25. Body preview: {\"data\":{\"model\":null}} x");
}

TEST(ChunkedUpload, PartSizes) {
  constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  struct Case {
    std::uint64_t size, part_size, parts, last;
  } cases[] = {
      {0, 1, 1, 0},
      {1, 1, 1, 1},
      {5 * MiB - 1, 5 * MiB - 1, 1, 5 * MiB - 1},
      {5 * MiB, 5 * MiB, 1, 5 * MiB},
      {5 * MiB + 1, 5 * MiB, 2, 1},
      {500 * MiB - 1, 5 * MiB, 100, 5 * MiB - 1},
      {500 * MiB, 10 * MiB, 50, 10 * MiB},
      {10 * GiB - 1, 10 * MiB, 1024, 10 * MiB - 1},
      {10 * GiB, 100 * MiB, 103, 40 * MiB},
      {UINT64_MAX, 100 * MiB, UINT64_MAX / (100 * MiB) + 1, UINT64_MAX % (100 * MiB)},
  };
  for (const auto& c : cases) {
    const qc::UploadPlan plan = qc::upload_plan(c.size);
    EXPECT_EQ(plan.part_size, c.part_size) << c.size;
    EXPECT_EQ(plan.parts, c.parts) << c.size;
    EXPECT_EQ(plan.part_length(plan.parts, c.size), c.last) << c.size;
    if (plan.parts > 1) {
      EXPECT_EQ(plan.part_length(1, c.size), c.part_size) << c.size;
    }
  }
}

TEST(ChunkedUpload, RequestBodies) {
  auto json = [](const auto& record) {
    std::string out;
    wire::JsonWriter w(out);
    wire::write_json(w, record);
    return out;
  };
  EXPECT_EQ(json(qc::rest_types::InitChunkedUploadRequest{"text/csv", std::nullopt, 3}),
            R"({"content_type":"text/csv","metadata":null,"total_parts_count":3})");
  EXPECT_EQ(json(qc::rest_types::AbortChunkedUploadRequest{"s\"1"}), R"({"session_id":"s\"1"})");
}

std::string read_failure(const std::expected<std::string, std::string>& part) {
  return part ? "read " + std::to_string(part->size()) + " bytes" : part.error();
}

// A pipe whose write end is fed by the test: reads from it come back short.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  void write(std::string_view bytes) const { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

TEST(ChunkedUpload, PartsReadFromAFileFollowEachOther) {
  const auto path = std::filesystem::temp_directory_path() / ("quenlith_parts_" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abcdef", f);
    std::fclose(f);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qc::read_part(fd, 4).value_or("failed"), "abcd");
  EXPECT_EQ(qc::read_part(fd, 2).value_or("failed"), "ef");
  // The file shrank since its size was read: the missing bytes are a failure.
  EXPECT_EQ(read_failure(qc::read_part(fd, 3)), "unexpected end of file (0 of 3 bytes)");
  // The part of an empty file is empty, and still read once.
  EXPECT_EQ(qc::read_part(fd, 0).value_or("failed"), "");
  ::close(fd);
  std::filesystem::remove(path);
}

TEST(ChunkedUpload, ShortReadsAreCarriedOnUntilThePartIsFull) {
  Pipe p;
  p.write("abc");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.write("defg");
  });
  EXPECT_EQ(qc::read_part(p.read_end, 6).value_or("failed"), "abcdef");
  writer.join();
  p.close_write();
  EXPECT_EQ(read_failure(qc::read_part(p.read_end, 3)), "unexpected end of file (1 of 3 bytes)");
}

TEST(ChunkedUpload, ReadFailuresNameTheSystemError) {
  const int dir = ::open(std::filesystem::temp_directory_path().c_str(), O_RDONLY);
  ASSERT_GE(dir, 0);
  // A directory's size may read 0; the one read that is always made fails.
  EXPECT_EQ(read_failure(qc::read_part(dir, 0)), "Is a directory (os error 21)");
  ::close(dir);
  EXPECT_EQ(read_failure(qc::read_part(-1, 4)), "Bad file descriptor (os error 9)");
}

qc::get_grader::Grader grader_of(std::string_view config) {
  auto r = qc::read_reply<qc::get_grader::Operation>(200, grader_reply(config));
  EXPECT_TRUE(r) << qc::to_string(r.error());
  return r ? std::move(r->grader) : qc::get_grader::Grader{};
}

TEST(Graders, JudgeConfigurationsKeepTheirTemplatesAndExamples) {
  auto converted = qc::grader::convert_config(grader_of(R"({"__typename":"JudgeConfigOutput",
      "model":{"key":"judge","velmoraUrl":"velmora://judge"},"criteria":"be kind",
      "userTemplate":"U {x}","systemTemplate":"S",
      "examples":[{"input":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}],
                   "output":"fine","pass":true,"reasoning":"r"},
                  {"input":[],"output":"bad","pass":false}]})")
                                                  .grader_config);
  ASSERT_TRUE(converted) << converted.error();
  const auto& judge = std::get<qc::grader::JudgeGrader>(*converted);
  EXPECT_EQ(judge.model_uri, "velmora://judge");
  EXPECT_EQ(judge.model_key, "judge");
  EXPECT_EQ(judge.criteria, "be kind");
  EXPECT_EQ(judge.system_template, "S");
  EXPECT_EQ(judge.user_template, "U {x}");
  ASSERT_EQ(judge.examples.size(), 2u);
  ASSERT_EQ(judge.examples[0].input.size(), 2u);
  EXPECT_EQ(judge.examples[0].input[1].role, "assistant");
  EXPECT_EQ(judge.examples[0].input[1].content, "yo");
  EXPECT_EQ(judge.examples[0].output, "fine");
  EXPECT_TRUE(judge.examples[0].pass);
  EXPECT_EQ(judge.examples[0].reasoning, "r");
  EXPECT_FALSE(judge.examples[1].pass);
  EXPECT_EQ(judge.examples[1].reasoning, std::nullopt);
}

TEST(Graders, EachKindConvertsOrSaysWhyNot) {
  struct Case {
    std::string config;
    std::string shown;  // the converted kind and its key text, or the failure
  } cases[] = {
      {R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":"FAITHFULNESS"}})",
       "prebuilt Faithfulness k u"},
      {R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":"ANSWER_RELEVANCY"}})",
       "prebuilt AnswerRelevancy k u"},
      {R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":"CONTEXT_RELEVANCY"}})",
       "prebuilt ContextRelevancy k u"},
      {R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":"toxicity"}})",
       "Unknown prebuilt criteria key: toxicity"},
      {R"({"__typename":"RemoteConfigOutput","url":"https://g","version":"2","description":"d"})",
       "remote https://g 2 d"},
      {R"({"__typename":"CustomConfigOutput","description":"mine"})", "Custom graders not supported via control plane"},
  };
  for (const auto& c : cases) {
    auto converted = qc::grader::convert_config(grader_of(c.config).grader_config);
    std::string shown;
    if (!converted)
      shown = converted.error();
    else if (const auto* p = std::get_if<qc::grader::PrebuiltGrader>(&*converted))
      shown = "prebuilt " + p->prebuilt_config_key + " " + p->model_key + " " + p->model_uri;
    else if (const auto* r = std::get_if<qc::grader::RemoteGrader>(&*converted))
      shown = "remote " + r->url + " " + r->version + " " + r->description;
    EXPECT_EQ(shown, c.shown) << c.config;
  }
}

TEST(ControlPlaneUrls, DatasetDownloadUrls) {
  struct Case {
    std::string endpoint, download_url, composed;
  } cases[] = {
      {"https://cp.example", "/api/datasets/d.jsonl", "https://cp.example/api/datasets/d.jsonl?format=recipe"},
      {"https://cp.example/base/", "files/d", "https://cp.example/base/files/d?format=recipe"},
      {"https://cp.example/base//", "/files/d", "https://cp.example/base/files/d?format=recipe"},
      // The endpoint's own query and fragment would swallow the path.
      {"https://cp.example/base?tenant=1#top", "/d", "https://cp.example/base/d?format=recipe"},
      {"https://cp.example", "/d?sig=a%20b", "https://cp.example/d?sig=a%20b&format=recipe"},
      {"http://cp.example:8080", "", "http://cp.example:8080/?format=recipe"},
  };
  for (const auto& c : cases) {
    auto endpoint = url::Url::parse(c.endpoint);
    ASSERT_TRUE(endpoint) << c.endpoint;
    auto composed = qc::compose_dataset_url(*endpoint, c.download_url);
    ASSERT_TRUE(composed) << c.endpoint << " + " << c.download_url;
    EXPECT_EQ(composed->href(), c.composed) << c.endpoint << " + " << c.download_url;
  }
}

TEST(ControlPlaneUrls, EndpointTextDropsTrailingSlashesAndCredentials) {
  for (auto [endpoint, text] : {std::pair{"https://cp.example", "https://cp.example"},
                                std::pair{"https://cp.example/api//", "https://cp.example/api"},
                                std::pair{"https://cp.example/?q=1", "https://cp.example/?q=1"},
                                std::pair{"https://u:p@cp.example/api/", "https://***@cp.example/api"},
                                std::pair{"http://u@cp.example", "http://***@cp.example"}}) {
    auto u = url::Url::parse(endpoint);
    ASSERT_TRUE(u);
    EXPECT_EQ(qc::endpoint_text(*u), text) << endpoint;
  }
}

}  // namespace
