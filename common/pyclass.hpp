// Plain Python classes built from C++ functions.
//
// A class made here looks to a script like one written in Python:
// `Cls.__bases__ == (object,)`, no class attributes besides the methods,
// instances with an ordinary `__dict__`, and private methods stored under
// their mangled names (`__SendMsg` of `TavCommand` as `_TavCommand__SendMsg`).
// Each method is a pybind11 function wrapped as an instance method, so it
// binds to `self` like a Python method and takes its arguments by position or
// by keyword.
//
// Functions and methods made here carry their call signature in the form the
// interpreter reads for `inspect.signature` and `help()`, followed by the
// docstring given among the extras (a string, as with pybind11's own `def`).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace toolkit {

namespace py = pybind11;

// The docstring of a function: "name(a, b='0')\n--\n\n" and the description.
// The parameter names and defaults come from the function's py::arg extras.
class Signature {
public:
    template <typename... Extra>
    explicit Signature(const Extra&... extra) {
        (take(extra), ...);
    }

    // The docstring for a function of this name.
    std::string doc(const char* name) const;

private:
    template <typename T>
    void take(const T& extra) {
        if constexpr (std::is_same_v<T, py::arg_v>) {
            add(extra.name, extra.value);
        } else if constexpr (std::is_same_v<T, py::arg>) {
            add(extra.name, py::handle());
        } else if constexpr (std::is_convertible_v<const T&, const char*>) {
            description_ = extra;
        }
    }
    void add(const char* name, py::handle default_value);

    std::string parameters_;
    const char* description_ = nullptr;
};

// Defines a module function as pybind11's `module_::def` does, with the
// docstring of Signature.
template <typename Func, typename... Extra>
void def_function(py::module_ module, const char* name, Func&& f, const Extra&... extra) {
    std::string doc = Signature(extra...).doc(name);
    py::options options;
    options.disable_function_signatures();
    module.def(name, std::forward<Func>(f), extra..., doc.c_str());
}

class ClassBuilder {
public:
    // `doc`, if given, becomes the class's docstring.
    ClassBuilder(py::module_ module, std::string name, const char* doc = nullptr);

    // Adds a method; methods keep the order in which they are added.
    template <typename Func, typename... Extra>
    ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
        bool is_init = std::string(name) == "__init__";
        const char* function_name = is_init ? "init" : name;
        Signature signature(extra...);
        std::string doc = signature.doc(function_name);
        py::options options;
        options.disable_function_signatures();
        py::cpp_function fn(std::forward<Func>(f), py::name(function_name), extra..., doc.c_str());
        add(name, fn, signature);
        return *this;
    }

    // Creates the class with `type(name, (object,), namespace)` and binds it
    // in the module under its name. Returns the class.
    py::object build();

private:
    void add(const char* name, const py::cpp_function& fn, const Signature& signature);

    py::module_ module_;
    std::string name_;
    py::dict namespace_;
};

// The name the interpreter stores a class-private member under:
// "__SendMsg" in class "TavCommand" becomes "_TavCommand__SendMsg".
std::string mangle(const std::string& class_name, const std::string& member);

}  // namespace toolkit
