// A visitor made of lambdas: std::visit(Overload{[](A) {...}, [](B) {...}}, v).
#pragma once

namespace wire {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace wire
