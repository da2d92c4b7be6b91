#pragma once
// One callable from several lambdas, for std::visit:
//   std::visit(pw::overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace pw {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Spelled out: clang before 17 deduces no aggregate's template arguments.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace pw
