// Parses one URL per line of standard input, "input" or "input<TAB>base", and prints
// one JSON object per line: its components, its query as form pairs and those pairs
// encoded again, or {"error": kind}. Lets the tests compare the parser with another
// WHATWG implementation.
#include <iostream>
#include <string>

#include "url/url.hpp"
#include "wire/json_writer.hpp"

namespace {

void member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  out += out.size() > 1 ? "," : "";
  wire::json_append_string(out, name);
  out += ':';
  if (value)
    wire::json_append_string(out, *value);
  else
    out += "null";
}

std::string describe(const url::Url& u) {
  std::string out = "{";
  member(out, "href", u.href());
  member(out, "scheme", u.scheme());
  member(out, "username", u.username());
  member(out, "password", u.password());
  member(out, "host", u.host());
  out += ",\"port\":" + (u.port() ? std::to_string(*u.port()) : std::string("null"));
  member(out, "path", u.path());
  member(out, "query", u.query());
  member(out, "fragment", u.fragment());
  std::string pairs = "[", form;
  for (const auto& [name, value] : u.query_pairs()) {
    pairs += pairs.size() > 1 ? ",[" : "[";
    wire::json_append_string(pairs, name);
    pairs += ',';
    wire::json_append_string(pairs, value);
    pairs += ']';
    form += (form.empty() ? "" : "&") + url::form_urlencode(name) + "=" + url::form_urlencode(value);
  }
  member(out, "form", form);
  out += ",\"pairs\":" + pairs + "]";
  out += std::string(",\"cannot_be_a_base\":") + (u.cannot_be_a_base() ? "true" : "false");
  return out + "}";
}

std::string error(std::string_view key, url::ParseError e) {
  std::string out = "{";
  member(out, key, std::string(url::kind_name(e)));
  return out + "}";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    std::optional<url::Url> base;
    if (tab != line.npos) {
      auto parsed = url::Url::parse(std::string_view(line).substr(tab + 1));
      if (!parsed) {
        std::cout << error("base_error", parsed.error()) << '\n';
        continue;
      }
      base = std::move(*parsed);
    }
    auto u = url::Url::parse(std::string_view(line).substr(0, tab), base ? &*base : nullptr);
    std::cout << (u ? describe(*u) : error("error", u.error())) << '\n';
  }
  return 0;
}
