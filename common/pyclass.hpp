// Plain Python classes built from C++ functions.
//
// A class made here looks to a script like one written in Python:
// `Cls.__bases__ == (object,)`, no class attributes besides the methods,
// instances with an ordinary `__dict__`, and private methods stored under
// their mangled names (`__SendMsg` of `TavCommand` as `_TavCommand__SendMsg`).
// Each method is a pybind11 function wrapped as an instance method, so it
// binds to `self` like a Python method and takes its arguments by position or
// by keyword.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace toolkit {

namespace py = pybind11;

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, std::string name);

    // Adds a method; methods keep the order in which they are added.
    template <typename Func, typename... Extra>
    ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
        bool is_init = std::string(name) == "__init__";
        py::cpp_function fn(std::forward<Func>(f), py::name(is_init ? "init" : name), extra...);
        add(name, fn);
        return *this;
    }

    // Creates the class with `type(name, (object,), namespace)` and binds it
    // in the module under its name. Returns the class.
    py::object build();

private:
    void add(const char* name, const py::cpp_function& fn);

    py::module_ module_;
    std::string name_;
    py::dict namespace_;
};

// The name the interpreter stores a class-private member under:
// "__SendMsg" in class "TavCommand" becomes "_TavCommand__SendMsg".
std::string mangle(const std::string& class_name, const std::string& member);

}  // namespace toolkit
