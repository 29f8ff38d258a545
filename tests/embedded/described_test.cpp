/*
 * Checks that py::to_python turns wire records and grader configurations into Python values whose
 * repr matches the expected text. Leaves is registered with WIRE_RECORD so each member converts
 * under its given name. python_form converts a value, reports any conversion error through the
 * test, and returns the repr, or an empty string on failure.
 */
#include "recipes/py/described.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python_test.hpp"
#include "quenlith_client/grader.hpp"

namespace described_test {

struct Leaves {
  std::int32_t negative = 0;
  wire::u64 large = 0;
  wire::f32 ratio = 0;
  bool flag = false;
  std::optional<std::vector<wire::u32>> ids;
  // Left at its default in the test, so together with nothing it shows up as None in the dict.
  std::optional<std::string> absent{};
  wire::Unit nothing{};
};

}  // namespace described_test

// The dict's keys come out in this listed order, which the first test expects.
WIRE_RECORD(described_test::Leaves, "Leaves", field("negative", &S::negative), field("large", &S::large),
            field("ratio", &S::ratio), field("flag", &S::flag), field("ids", &S::ids), field("absent", &S::absent),
            field("nothing", &S::nothing));

namespace {

namespace py = velmora::py;
namespace grader = quenlith_client::grader;
using velmora::embedded::repr;

std::string python_form(const auto& value) {
  py::Ref v = py::to_python(value);
  EXPECT_TRUE(v) << velmora::embedded::take_error();
  // EXPECT_TRUE has already recorded the error, so the empty string only makes the later
  // comparison fail as well.
  return v ? repr(v.get()) : "";
}

TEST(DescribedToPython, ScalarsKeepTheirValuesAndFieldsTheirOrder) {
  // 0.1f widened to a Python float reads back as 0.10000000149011612, and the u64 maximum stays
  // exact as a Python int.
  EXPECT_EQ(python_form(described_test::Leaves{-7, 18446744073709551615ull, 0.1f, true, std::vector<wire::u32>{1, 2}}),
            "{'negative': -7, 'large': 18446744073709551615, 'ratio': 0.10000000149011612, 'flag': True, "
            "'ids': [1, 2], 'absent': None, 'nothing': None}");
}

TEST(DescribedToPython, GraderFormsLeadWithTheirKind) {
  wire::Uuid id{};
  // Only the last byte is set, so the UUID text ends in 'ab'.
  id.bytes[15] = 0xab;
  struct Case {
    grader::GraderConfig config;
    std::string form;
  } cases[] = {
      {grader::JudgeGrader{"velmora://j", "j", "crit", {grader::JudgeExample{id, {{"user", "hi", {}}}, std::nullopt, "o", true}}, "S", "U"},
       "{'type': 'Judge', 'model_uri': 'velmora://j', 'model_key': 'j', 'criteria': 'crit', 'examples': "
       "[{'id': '00000000-0000-0000-0000-0000000000ab', 'input': [{'role': 'user', 'content': 'hi', 'metadata': None}], "
       "'reasoning': None, 'output': 'o', 'pass': True}], 'system_template': 'S', 'user_template': 'U'}"},
      {grader::PrebuiltGrader{"Faithfulness", "velmora://m", "m"},
       "{'type': 'Prebuilt', 'prebuilt_config_key': 'Faithfulness', 'model_uri': 'velmora://m', 'model_key': 'm'}"},
      {grader::RemoteGrader{"https://g", "2", "d"},
       "{'type': 'Remote', 'url': 'https://g', 'version': '2', 'description': 'd'}"},
  };
  // Each config variant's dict starts with a 'type' key naming the variant, then its own fields.
  for (const auto& c : cases) EXPECT_EQ(python_form(c.config), c.form);
  // A Grader nests its config's dict, kind included, under 'config'.
  EXPECT_EQ(python_form(grader::Grader{id, "key", {}, "name", grader::RemoteGrader{"u", "v", "d"}}),
            "{'grader_id': '00000000-0000-0000-0000-0000000000ab', 'key': 'key', "
            "'metric_id': '00000000-0000-0000-0000-000000000000', 'name': 'name', 'config': "
            "{'type': 'Remote', 'url': 'u', 'version': 'v', 'description': 'd'}}");
}

}  // namespace
