/*
 * Builds ordinary Python classes by calling `type` with a namespace dict. The constructor sets
 * `__module__`, `__qualname__` and the docstring; each added method is stored under its mangled
 * name. `build` makes the class and binds it on the module, so it must come after the last `def`.
 */
#include "common/pyclass.hpp"

#include <utility>

namespace toolkit {

std::string mangle(const std::string& class_name, const std::string& member) {
    // Names like "__init__" and the bare "__" are left unmangled.
    bool is_private = member.size() > 2 && member.compare(0, 2, "__") == 0 &&
                      member.compare(member.size() - 2, 2, "__") != 0;
    if (!is_private) return member;
    // Leading underscores of the class are dropped: class "_Foo" with "__m" gives "_Foo__m". A
    // class name made only of underscores mangles nothing.
    std::size_t first = class_name.find_first_not_of('_');
    if (first == std::string::npos) return member;
    return "_" + class_name.substr(first) + member;
}

ClassBuilder::ClassBuilder(py::module_ module, std::string name, const char* doc)
    : module_(std::move(module)), name_(std::move(name)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = name_;
    if (doc != nullptr) namespace_["__doc__"] = doc;
}

void ClassBuilder::add(const char* name, py::object method) {
    namespace_[py::str(mangle(name_, name))] = std::move(method);
}

py::object ClassBuilder::build() {
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name_, py::make_tuple(py::reinterpret_borrow<py::object>(
                                     reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                          namespace_);
    // Rebinding replaces any earlier module attribute of the same name.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace toolkit
