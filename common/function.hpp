// Native functions that take their arguments as a Python function does.
//
// A function made here binds a call's positional and keyword arguments to
// its parameters by the interpreter's own rules, with the interpreter's
// messages ("GetKBar() missing 1 required positional argument:
// 'day_night'", "TavCommand.Order() got an unexpected keyword argument
// 'bogus'", "... takes from 8 to 10 positional arguments but 11 were given",
// "... got multiple values for argument 'broker'"), and then calls the C++
// function with one Python object per parameter. It is called through the
// vectorcall protocol, binds to an instance as a method when it is stored in
// a class, carries `__name__`, `__qualname__`, `__module__`, `__doc__` and
// `__text_signature__` (so `inspect.signature` and `help()` read its
// parameters), and its repr is a function's.
//
// The parameters come from pybind11's annotations, as with its own `def`:
// "name"_a for a required parameter, "name"_a = value for one with a
// default; a string among them is the docstring.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace toolkit {

namespace py = pybind11;

// The parameter names, defaults and docstring of a function.
class Parameters {
public:
    template <typename... Extra>
    explicit Parameters(const Extra&... extra) {
        (take(extra), ...);
    }

    const std::vector<py::str>& names() const { return names_; }
    // The defaults of the last parameters, in order.
    const std::vector<py::object>& defaults() const { return defaults_; }
    const char* doc() const { return doc_; }
    // "(a, b='0')": the parameter list as `__text_signature__` gives it.
    std::string text_signature() const;

private:
    template <typename T>
    void take(const T& extra) {
        if constexpr (std::is_same_v<T, py::arg_v>) {
            add(extra.name, extra.value);
        } else if constexpr (std::is_same_v<T, py::arg>) {
            add(extra.name, py::object());
        } else if constexpr (std::is_convertible_v<const T&, const char*>) {
            doc_ = extra;
        } else {
            static_assert(std::is_same_v<T, py::arg>, "only parameters and a docstring");
        }
    }
    void add(const char* name, py::object default_value);

    std::vector<py::str> names_;
    std::vector<py::object> defaults_;
    const char* doc_ = nullptr;
};

// The C++ side of a function: called with one borrowed object per
// parameter, returns a new reference, or nullptr with a Python error set,
// or throws an exception that pybind11 translates.
class NativeCode {
public:
    virtual ~NativeCode() = default;
    virtual PyObject* call(PyObject* const* arguments) = 0;
};

namespace detail {

template <typename T>
struct CallTraits : CallTraits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct CallTraits<R (*)(A...)> {
    using Result = R;
    using Arguments = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...)> : CallTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallTraits<R (C::*)(A...) const> : CallTraits<R (*)(A...)> {};

template <typename Func, typename Result, typename Arguments>
class Code;

template <typename Func, typename Result, typename... A>
class Code<Func, Result, std::tuple<A...>> final : public NativeCode {
public:
    explicit Code(Func f) : f_(std::move(f)) {}
    PyObject* call(PyObject* const* arguments) override {
        return run(arguments, std::index_sequence_for<A...>{});
    }

private:
    static_assert((std::is_same_v<std::decay_t<A>, py::object> && ...),
                  "parameters are taken as py::object");

    template <std::size_t... I>
    PyObject* run(PyObject* const* arguments, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<Result>) {
            f_(py::reinterpret_borrow<py::object>(arguments[I])...);
            Py_RETURN_NONE;
        } else {
            return result(f_(py::reinterpret_borrow<py::object>(arguments[I])...));
        }
    }

    template <typename R>
    static PyObject* result(R&& value) {
        if constexpr (std::is_base_of_v<py::object, std::decay_t<R>>)
            return py::object(std::forward<R>(value)).release().ptr();
        else
            return py::cast(std::forward<R>(value)).release().ptr();
    }

    Func f_;
};

template <typename T>
constexpr std::size_t is_parameter = std::is_same_v<T, py::arg> || std::is_same_v<T, py::arg_v>;

}  // namespace detail

// The function object `qualname` of the module named `module_name`, running
// `code` with the arguments bound to `parameters`.
py::object make_function(const char* name, const std::string& qualname,
                         const py::handle& module_name, const Parameters& parameters,
                         std::unique_ptr<NativeCode> code);

// The function object running `f`, whose parameters are all py::object;
// `extra` names them as pybind11's `def` does, one per parameter.
template <typename Func, typename... Extra>
py::object native_function(const char* name, const std::string& qualname,
                           const py::handle& module_name, Func&& f, const Extra&... extra) {
    using F = std::decay_t<Func>;
    using Traits = detail::CallTraits<F>;
    static_assert((detail::is_parameter<Extra> + ... + 0) ==
                      std::tuple_size_v<typename Traits::Arguments>,
                  "one name per parameter");
    auto code = std::make_unique<detail::Code<F, typename Traits::Result,
                                              typename Traits::Arguments>>(
        F(std::forward<Func>(f)));
    return make_function(name, qualname, module_name, Parameters(extra...), std::move(code));
}

}  // namespace toolkit
