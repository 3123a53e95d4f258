// Plain Python classes built from C++ functions.
//
// A class made here looks to a script like one written in Python:
// `Cls.__bases__ == (object,)`, no class attributes besides the methods,
// instances with an ordinary `__dict__`, and private methods stored under
// their mangled names (`__SendMsg` of `TavCommand` as `_TavCommand__SendMsg`).
// Each method binds to `self` like a Python method and takes its arguments
// by position or by keyword.
//
// Functions and methods are made by common/function: they bind their
// arguments as Python functions do and carry their call signature for
// `inspect.signature` and `help()`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/function.hpp"

namespace toolkit {

namespace py = pybind11;

// Defines a module function: `extra` names its parameters ("x"_a,
// "y"_a = "0") and gives its docstring.
template <typename Func, typename... Extra>
void def_function(py::module_ module, const char* name, Func&& f, const Extra&... extra) {
    py::object function =
        native_function(name, name, module.attr("__name__"), std::forward<Func>(f), extra...);
    module.attr(name) = function;
}

class ClassBuilder {
public:
    // `doc`, if given, becomes the class's docstring.
    ClassBuilder(py::module_ module, std::string name, const char* doc = nullptr);

    // Adds a method (its first parameter is the instance, "self"_a); methods
    // keep the order in which they are added.
    template <typename Func, typename... Extra>
    ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
        add(name, native_function(name, name_ + "." + name, module_.attr("__name__"),
                                  std::forward<Func>(f), extra...));
        return *this;
    }

    // Creates the class with `type(name, (object,), namespace)` and binds it
    // in the module under its name. Returns the class.
    py::object build();

private:
    void add(const char* name, py::object method);

    py::module_ module_;
    std::string name_;
    py::dict namespace_;
};

// The name the interpreter stores a class-private member under:
// "__SendMsg" in class "TavCommand" becomes "_TavCommand__SendMsg".
std::string mangle(const std::string& class_name, const std::string& member);

}  // namespace toolkit
