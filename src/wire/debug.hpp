// The debug form: the diagnostic text of wire values used in logs and error
// texts, compact ("Ack { rx_contig: 5, missing: [7, 9] }") or pretty (one
// field per line, four blanks per level). Fields with a shortening function
// show that function's text instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "wire/custom.hpp"
#include "wire/describe.hpp"
#include "wire/numbers.hpp"

namespace wire {

// Appends s in double quotes with the debug escapes.
void debug_append_str(std::string& out, std::string_view s);
void debug_append_uuid(std::string& out, const Uuid& u);
void debug_append_duration(std::string& out, const Duration& d);

// Writes into a caller-owned string held by reference, which must outlive the writer. level_
// changes only in pretty mode and sets the indent of each new line.
class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }

  // A bracketed sequence of items: open, items separated by ", " (compact) or
  // one per line with a trailing comma (pretty), close. `each(i)` writes item i.
  template <class F>
  void items(std::string_view open, std::string_view close, std::size_t n, F&& each) {
    // In pretty mode two items 1 and 2 come out as "[", a newline, four blanks, "1,", a newline,
    // four blanks, "2,", a newline at the outer level, then "]". In compact mode they come out as
    // "[1, 2]". Zero items give open and close with nothing between, in either mode.
    out_ += open;
    if (n == 0) {
      out_ += close;
      return;
    }
    if (pretty_) {
      ++level_;
      for (std::size_t i = 0; i < n; ++i) {
        newline();
        each(i);
        out_ += ',';
      }
      --level_;
      newline();
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out_ += ", ";
        each(i);
      }
    }
    out_ += close;
  }

  // "Name { a: 1, b: 2 }"; a record without fields is its name alone.
  template <class F>
  void record(std::string_view name, std::size_t n, F&& each_field) {
    out_ += name;
    if (n == 0) return;
    // In compact mode the open and close carry their own blanks, giving "Name { a: 1 }". In pretty
    // mode the blank before the brace stays and items adds the line breaks.
    items(pretty_ ? " {" : " { ", pretty_ ? "}" : " }", n, each_field);
  }

  // "Name(value)"
  template <class F>
  void wrapper(std::string_view name, F&& value) {
    out_ += name;
    // A wrapper is a one-item sequence, so the pretty form also breaks the line: "Some(", an
    // indented "5,", then ")".
    items("(", ")", 1, [&](std::size_t) { value(); });
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 4, ' ');
  }

  std::string& out_;
  bool pretty_;
  int level_ = 0;
};

// Declared ahead of its definition because debug_record_as and the DebugWrite specialisations call
// it recursively for nested values.
template <class T>
void write_debug(DebugWriter& w, const T& v);

namespace detail {

template <class T>
struct DebugWrite;

template <Record T>
void debug_record_as(DebugWriter& w, std::string_view name, const T& v) {
  constexpr std::size_t n = field_count<T>;
  // items asks for field i by index, but fields are a compile-time tuple, so each call walks all
  // fields and writes only the one whose position equals i.
  w.record(name, n, [&](std::size_t i) {
    std::size_t k = 0;
    for_each_field<T>([&](const auto& f) {
      if (k++ != i) return;
      w.out() += f.name;
      w.out() += ": ";
      // A field's own debug function, when set, replaces the general rendering of its value.
      if (f.debug_fn)
        f.debug_fn(w, f.get(v));
      else
        write_debug(w, f.get(v));
    });
  });
}

}  // namespace detail

template <class T>
void write_debug(DebugWriter& w, const T& v) {
  std::string& out = w.out();
  // The branches are tried in this order, so a type matching several takes the first. bool is
  // tested before is_integral because bool is also an integral type.
  if constexpr (HasCustomCodec<T>) {
    CustomCodec<T>::debug(w, v);
  } else if constexpr (requires { Describe<T>::debug(w, v); }) {
    Describe<T>::debug(w, v);
  } else if constexpr (Newtype<T>) {
    w.wrapper(Describe<T>::name, [&] { write_debug(w, v.*Describe<T>::inner); });
  } else if constexpr (std::is_same_v<T, Unit>) {
    out += "()";
  } else if constexpr (UnitStruct<T>) {
    out += Describe<T>::name;
  } else if constexpr (Record<T>) {
    detail::debug_record_as(w, Describe<T>::name, v);
  } else if constexpr (Enum<T>) {
    // A unit variant prints its bare name. A struct variant whose payload is a record prints like
    // a record under the variant's name. Any other variant prints as Name(payload).
    visit_indexed(v, [&](auto idx, const auto& payload) {
      constexpr std::size_t I = decltype(idx)::value;
      const std::string_view name = Describe<T>::variants[I].name;
      using P = std::remove_cvref_t<decltype(payload)>;
      if constexpr (std::is_same_v<P, std::monostate>) {
        out += name;
      } else if constexpr (variant_form<T, I>() == VariantForm::Struct && Record<P>) {
        detail::debug_record_as(w, name, payload);
      } else {
        w.wrapper(name, [&] { write_debug(w, payload); });
      }
    });
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, f32>) {
    append_float_debug(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_append_str(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    debug_append_uuid(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    debug_append_duration(out, v);
  } else {
    // Any other type needs a detail::DebugWrite specialisation. The primary template is only
    // declared, so a type without one fails to compile.
    detail::DebugWrite<T>::write(w, v);
  }
}

namespace detail {

template <class T>
struct DebugWrite<std::optional<T>> {
  static void write(DebugWriter& w, const std::optional<T>& v) {
    if (v)
      w.wrapper("Some", [&] { write_debug(w, *v); });
    else
      w.out() += "None";
  }
};

template <class T>
struct DebugWrite<std::vector<T>> {
  static void write(DebugWriter& w, const std::vector<T>& v) {
    w.items("[", "]", v.size(), [&](std::size_t i) { write_debug(w, v[i]); });
  }
};

template <class V>
struct DebugWrite<std::map<std::string, V>> {
  static void write(DebugWriter& w, const std::map<std::string, V>& m) {
    auto it = m.begin();
    // The iterator advances inside the callback, which relies on items calling it once per index
    // in order 0 to n-1, as it does.
    w.items("{", "}", m.size(), [&](std::size_t) {
      write_debug(w, it->first);
      w.out() += ": ";
      write_debug(w, it->second);
      ++it;
    });
  }
};

template <class... Ts>
struct DebugWrite<std::tuple<Ts...>> {
  static void write(DebugWriter& w, const std::tuple<Ts...>& t) {
    w.items("(", ")", sizeof...(Ts), [&](std::size_t i) {
      // Every index is visited and only the one equal to i is written, since std::get needs its
      // index at compile time.
      for_each_index<sizeof...(Ts)>([&](auto I) {
        if (I.value == i) write_debug(w, std::get<I.value>(t));
      });
    });
  }
};

template <class A, class B>
struct DebugWrite<std::pair<A, B>> {
  static void write(DebugWriter& w, const std::pair<A, B>& p) {
    w.items("(", ")", 2, [&](std::size_t i) {
      if (i == 0)
        write_debug(w, p.first);
      else
        write_debug(w, p.second);
    });
  }
};

}  // namespace detail

// The compact debug form ("{:?}").
template <class T>
std::string debug_string(const T& v) {
  std::string out;
  // Compact mode: items are separated by ", " on one line.
  DebugWriter w(out, false);
  write_debug(w, v);
  return out;
}

// The pretty debug form ("{:#?}").
template <class T>
std::string debug_pretty(const T& v) {
  std::string out;
  // Pretty mode: each item goes on its own line, indented four blanks per level.
  DebugWriter w(out, true);
  write_debug(w, v);
  return out;
}

}  // namespace wire
