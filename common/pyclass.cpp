#include "common/pyclass.hpp"

namespace toolkit {

std::string mangle(const std::string& class_name, const std::string& member) {
    bool is_private = member.size() > 2 && member.compare(0, 2, "__") == 0 &&
                      member.compare(member.size() - 2, 2, "__") != 0;
    if (!is_private) return member;
    std::size_t first = class_name.find_first_not_of('_');
    if (first == std::string::npos) return member;
    return "_" + class_name.substr(first) + member;
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name)
    : module_(std::move(module)), name_(std::move(name)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
}

namespace {

// pybind11 treats a function named "__init__" as the constructor of one of its
// own classes; a plain class's initialiser is therefore registered under
// another name and reached through this forwarder, which carries the right one.
PyObject* forward_call(PyObject* target, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(target, args, kwargs);
}

PyMethodDef init_forwarder = {"__init__", reinterpret_cast<PyCFunction>(forward_call),
                              METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

void ClassBuilder::add(const char* name, const py::cpp_function& fn) {
    py::object callable = fn;
    if (std::string(name) == "__init__") {
        PyObject* forwarder = PyCFunction_New(&init_forwarder, fn.ptr());
        if (forwarder == nullptr) throw py::error_already_set();
        callable = py::reinterpret_steal<py::object>(forwarder);
    }
    PyObject* method = PyInstanceMethod_New(callable.ptr());
    if (method == nullptr) throw py::error_already_set();
    namespace_[py::str(mangle(name_, name))] = py::reinterpret_steal<py::object>(method);
}

py::object ClassBuilder::build() {
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name_, py::make_tuple(py::reinterpret_borrow<py::object>(
                                     reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                          namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace toolkit
