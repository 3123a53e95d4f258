#include "common/function.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cxxabi.h>
#include <structmember.h>

#include <cstddef>
#include <stdexcept>

#include "common/cached.hpp"

namespace toolkit {

void Parameters::add(const char* name, py::object default_value) {
    if (!default_value && !defaults_.empty())
        throw std::logic_error(std::string("parameter without default after one with: ") + name);
    names_.emplace_back(name);
    if (default_value) defaults_.push_back(std::move(default_value));
}

std::string Parameters::text_signature() const {
    std::string text = "(";
    std::size_t first_default = names_.size() - defaults_.size();
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) text += ", ";
        text += names_[i].cast<std::string>();
        if (i >= first_default) text += "=" + py::repr(defaults_[i - first_default]).cast<std::string>();
    }
    return text + ")";
}

namespace {

// More parameters than any function of the modules has; a call binds its
// arguments into an array of this size on the stack.
constexpr Py_ssize_t kMaxParameters = 24;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    NativeCode* code;
    Py_ssize_t count;           // parameters
    Py_ssize_t required;        // parameters without a default
    PyObject** names;           // `count` names, then the defaults of the last parameters
    PyObject* name;             // __name__
    PyObject* qualname;         // __qualname__, which the argument errors name
    PyObject* module;           // __module__
    PyObject* doc;              // __doc__ (null: None)
    PyObject* text_signature;   // __text_signature__
};

FunctionObject* object_of(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// Runs the C++ code, turning a C++ exception into the Python error that
// pybind11 makes of it for a bound function. What is not a C++ exception
// (the unwinding of a thread that the interpreter's exit ends) passes
// through, as pybind11 lets it; told by its type rather than caught by a
// reference, which would bind to no object.
PyObject* run(FunctionObject* function, PyObject* const* arguments) {
    try {
        return function->code->call(arguments);
    } catch (...) {
        if (abi::__cxa_current_exception_type() == nullptr) throw;
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists
// missing arguments.
std::string missing_names(const std::vector<PyObject*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
        text += py::repr(names[i]).cast<std::string>();
    }
    return text;
}

// Raises the interpreter's TypeError naming the required parameters from
// `from` on that no argument was bound to; false when there are none.
bool report_missing(FunctionObject* function, PyObject* const* bound, Py_ssize_t from) {
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = from; i < function->required; ++i)
        if (bound[i] == nullptr) missing.push_back(function->names[i]);
    if (missing.empty()) return false;
    try {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s",
                     function->qualname, static_cast<Py_ssize_t>(missing.size()),
                     missing.size() == 1 ? "" : "s", missing_names(missing).c_str());
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return true;
}

PyObject* report_too_many(FunctionObject* function, Py_ssize_t given) {
    Py_ssize_t defaults = function->count - function->required;
    if (defaults > 0) {
        PyErr_Format(PyExc_TypeError,
                     "%U() takes from %zd to %zd positional arguments but %zd %s given",
                     function->qualname, function->required, function->count, given,
                     given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                     function->qualname, function->count, function->count == 1 ? "" : "s",
                     given, given == 1 ? "was" : "were");
    }
    return nullptr;
}

// The index of the parameter named `keyword`, -1 if there is none, -2 on
// an error.
Py_ssize_t parameter_index(FunctionObject* function, PyObject* keyword) {
    for (Py_ssize_t j = 0; j < function->count; ++j)
        if (function->names[j] == keyword) return j;
    for (Py_ssize_t j = 0; j < function->count; ++j) {
        int equal = PyObject_RichCompareBool(keyword, function->names[j], Py_EQ);
        if (equal != 0) return equal > 0 ? j : -2;
    }
    return -1;
}

// Binds the arguments of a call to the parameters as the interpreter binds
// those of a Python function, in its order of checks: keywords (unknown,
// given twice), then the number of positional arguments, then the missing
// ones; defaults fill the rest.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* function = object_of(self);
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && given == function->count) return run(function, args);

    PyObject* bound[kMaxParameters] = {};
    Py_ssize_t positional = given < function->count ? given : function->count;
    for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", function->qualname);
            return nullptr;
        }
        Py_ssize_t j = parameter_index(function, keyword);
        if (j == -2) return nullptr;
        if (j == -1) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         function->qualname, keyword);
            return nullptr;
        }
        if (bound[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         function->qualname, keyword);
            return nullptr;
        }
        bound[j] = args[given + k];
    }
    if (given > function->count) return report_too_many(function, given);
    if (report_missing(function, bound, given)) return nullptr;
    for (Py_ssize_t i = function->required; i < function->count; ++i)
        if (bound[i] == nullptr) bound[i] = function->names[function->count + i - function->required];
    return run(function, bound);
}

// In a class, the function binds to the instance as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", object_of(self)->qualname, self);
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    FunctionObject* function = object_of(self);
    PyObject *error_type, *error_value, *error_tb;
    PyErr_Fetch(&error_type, &error_value, &error_tb);
    delete function->code;
    if (function->names != nullptr) {
        Py_ssize_t held = 2 * function->count - function->required;
        for (Py_ssize_t i = 0; i < held; ++i) Py_XDECREF(function->names[i]);
        delete[] function->names;
    }
    Py_XDECREF(function->name);
    Py_XDECREF(function->qualname);
    Py_XDECREF(function->module);
    Py_XDECREF(function->doc);
    Py_XDECREF(function->text_signature);
    PyErr_Restore(error_type, error_value, error_tb);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(FunctionObject, text_signature), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};

// Made by make_function only: Python cannot make one.
PyType_Spec function_spec = {"toolkit.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             function_slots};

// Made by the first module body that makes a function, under the import
// lock, before any function of the module can be called.
PyTypeObject* function_type() {
    static Cached<PyObject*> type;
    return reinterpret_cast<PyTypeObject*>(
        type.get([] { return made_or_raise(PyType_FromSpec(&function_spec)); }));
}

}  // namespace

py::object make_function(const char* name, const std::string& qualname,
                         const py::handle& module_name, const Parameters& parameters,
                         std::unique_ptr<NativeCode> code) {
    const auto& names = parameters.names();
    const auto& defaults = parameters.defaults();
    auto count = static_cast<Py_ssize_t>(names.size());
    if (count > kMaxParameters) throw std::logic_error(std::string("too many parameters: ") + name);
    py::str text_signature(parameters.text_signature());
    py::object doc = parameters.doc() != nullptr ? py::object(py::str(parameters.doc())) : py::none();

    PyTypeObject* type = function_type();
    auto* function = PyObject_New(FunctionObject, type);
    if (function == nullptr) throw py::error_already_set();
    function->vectorcall = function_vectorcall;
    function->code = nullptr;
    function->count = count;
    function->required = count - static_cast<Py_ssize_t>(defaults.size());
    function->names = nullptr;
    function->name = function->qualname = function->module = nullptr;
    function->doc = function->text_signature = nullptr;
    py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));

    function->names = new PyObject*[names.size() + defaults.size()]();
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* interned = Py_NewRef(names[i].ptr());
        PyUnicode_InternInPlace(&interned);
        function->names[i] = interned;
    }
    for (std::size_t i = 0; i < defaults.size(); ++i)
        function->names[names.size() + i] = Py_NewRef(defaults[i].ptr());
    function->name = py::str(name).release().ptr();
    function->qualname = py::str(qualname).release().ptr();
    function->module = Py_NewRef(module_name.ptr());
    function->doc = doc.is_none() ? nullptr : doc.release().ptr();
    function->text_signature = text_signature.release().ptr();
    function->code = code.release();
    return owner;
}

}  // namespace toolkit
