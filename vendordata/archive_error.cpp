/*
 * Turns an ArchiveError, built while the interpreter lock was released, into the exception tarfile
 * raises for the same case. Read and Malformed become tarfile.ReadError; the other kinds become
 * the extraction-filter error classes, built from a TarInfo that carries the member's name and
 * link target. Every kind ends in a raise.
 */
#include "vendordata/archive_error.hpp"

#include <string_view>

#include "common/errors.hpp"

namespace toolkit::tar {

namespace {

// A TarInfo named after the member, with its link target as linkname, so the raised error carries
// the member the same way tarfile's own refusals do.
py::object tar_info(const ArchiveError& error) {
    py::object info = py::module_::import("tarfile").attr("TarInfo")(fs::decode(error.name));
    info.attr("linkname") = fs::decode(error.link);
    return info;
}

// Raises tarfile's refusal `name` made from `args`. Interpreters before
// 3.11.4 have no such classes: they get tarfile.ExtractError with the text the
// refusal would carry, instead of an AttributeError.
[[noreturn]] void raise_refusal(const char* name, const py::tuple& args) {
    py::module_ tarfile = py::module_::import("tarfile");
    // When tarfile has the class, it is called with `args` and raised here; the text below is
    // built only for interpreters without it.
    if (py::hasattr(tarfile, name)) raise_instance(tarfile.attr(name)(*args));
    py::str member = py::repr(args[0].attr("name"));
    std::string text;
    if (std::string_view(name) == "AbsolutePathError") {
        text = "member " + std::string(member) + " has an absolute path";
    } else if (std::string_view(name) == "SpecialFileError") {
        text = std::string(member) + " is a special file";
    } else if (std::string_view(name) == "AbsoluteLinkError") {
        text = std::string(member) + " is a link to an absolute path";
    } else {
        // For both outside kinds, args[1] is where the member would lead. For example, member "a"
        // with path "../b" gives: 'a' would be extracted to '../b', which is outside the
        // destination.
        bool link = std::string_view(name) == "LinkOutsideDestinationError";
        text = std::string(member) + (link ? " would link to " : " would be extracted to ") +
               std::string(py::repr(args[1])) + ", which is outside the destination";
    }
    raise_instance(tarfile.attr("ExtractError")(text));
}

}  // namespace

void raise_archive_error(const ArchiveError& error) {
    switch (error.kind) {
        case ArchiveError::Read:
            raise_python("tarfile", "ReadError", py::make_tuple(fs::decode(error.message)));
        case ArchiveError::Malformed:
            raise_python("tarfile", "ReadError",
                         py::make_tuple(fs::decode(error.message + ": " + error.name)));
        case ArchiveError::Special:
            raise_refusal("SpecialFileError", py::make_tuple(tar_info(error)));
        case ArchiveError::AbsolutePath:
            raise_refusal("AbsolutePathError", py::make_tuple(tar_info(error)));
        case ArchiveError::AbsoluteLink:
            raise_refusal("AbsoluteLinkError", py::make_tuple(tar_info(error)));
        case ArchiveError::Outside:
            raise_refusal("OutsideDestinationError",
                          py::make_tuple(tar_info(error), fs::decode(error.path)));
        // Breaks out to the raise after the switch, which also catches any value outside the enum.
        case ArchiveError::LinkOutside:
            break;
    }
    raise_refusal("LinkOutsideDestinationError",
                  py::make_tuple(tar_info(error), fs::decode(error.path)));
}

}  // namespace toolkit::tar
