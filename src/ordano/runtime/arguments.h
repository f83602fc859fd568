// A body's view of its bound arguments, by parameter name, checked against the declaration at
// compile time: a renamed parameter fails to build, a reordered one is followed.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "function.h"

namespace ordano::rt {

// A parameter name written as a template argument: get<"name">().
template <size_t N>
struct ParamName {
    char text[N];
    consteval ParamName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The declaration's parameter list, for FunctionDecl::params.
template <size_t N>
std::vector<Param> param_list(const Param (&params)[N]) {
    return std::vector<Param>(params, params + N);
}

// The arguments a body receives, read by the names of the constexpr parameter array its
// declaration was made from. Indices are resolved at compile time: no cost beyond args[i].
template <const auto& params>
class Args {
public:
    explicit Args(PyObject* const* values) : values_(values) {}

    template <ParamName name>
    PyObject* get() const {
        // A constexpr index rather than a consteval look-up, which Clang 14 rejects inside a template.
        constexpr size_t index = index_of(name.text);
        return values_[index];
    }

private:
    static constexpr size_t index_of(const char* name) {
        for (size_t i = 0; i < std::size(params); ++i)
            if (std::string_view(params[i].name) == name) return i;
        throw "no parameter of this name";  // not a constant expression: the build fails here
    }

    PyObject* const* values_;
};

}  // namespace ordano::rt
