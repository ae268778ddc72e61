// overloaded: one visitor built from several lambdas, for std::visit over a variant.
//
//   std::visit(overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
#pragma once

namespace ravn {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// clang before 17 deduces no aggregate arguments without this guide.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace ravn
