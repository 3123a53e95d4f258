#include "common/pyclass.hpp"

#include <memory>

namespace toolkit {

std::string mangle(const std::string& class_name, const std::string& member) {
    bool is_private = member.size() > 2 && member.compare(0, 2, "__") == 0 &&
                      member.compare(member.size() - 2, 2, "__") != 0;
    if (!is_private) return member;
    std::size_t first = class_name.find_first_not_of('_');
    if (first == std::string::npos) return member;
    return "_" + class_name.substr(first) + member;
}

void Signature::add(const char* name, py::handle default_value) {
    if (!parameters_.empty()) parameters_ += ", ";
    parameters_ += name;
    if (default_value) parameters_ += "=" + py::repr(default_value).cast<std::string>();
}

std::string Signature::doc(const char* name) const {
    std::string doc = std::string(name) + "(" + parameters_ + ")\n--\n\n";
    if (description_ != nullptr) doc += description_;
    return doc;
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, const char* doc)
    : module_(std::move(module)), name_(std::move(name)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    if (doc != nullptr) namespace_["__doc__"] = doc;
}

namespace {

// pybind11 treats a function named "__init__" as the constructor of one of its
// own classes; a plain class's initialiser is therefore registered under
// another name and reached through a forwarder, which carries the right name
// and the docstring. The forwarder's `self` is a capsule that owns its method
// definition, so the definition lives exactly as long as the forwarder.
struct InitForwarder {
    PyMethodDef def;
    std::string doc;
    py::object target;
};

PyObject* forward_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* forwarder = static_cast<InitForwarder*>(PyCapsule_GetPointer(self, nullptr));
    if (forwarder == nullptr) return nullptr;
    return PyObject_Call(forwarder->target.ptr(), args, kwargs);
}

py::object make_init_forwarder(const py::cpp_function& fn, std::string doc) {
    auto forwarder = std::make_unique<InitForwarder>();
    forwarder->doc = std::move(doc);
    forwarder->target = fn;
    forwarder->def = {"__init__",
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_call)),
                      METH_VARARGS | METH_KEYWORDS, forwarder->doc.c_str()};
    PyMethodDef* def = &forwarder->def;
    py::capsule owner(forwarder.get(),
                      [](void* p) { delete static_cast<InitForwarder*>(p); });
    forwarder.release();
    PyObject* callable = PyCFunction_New(def, owner.ptr());
    if (callable == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(callable);
}

}  // namespace

void ClassBuilder::add(const char* name, const py::cpp_function& fn, const Signature& signature) {
    py::object callable = fn;
    if (std::string(name) == "__init__") callable = make_init_forwarder(fn, signature.doc(name));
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
