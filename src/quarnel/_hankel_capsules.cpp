#include "_hankel_capsules.h"

#include <cstring>
#include <string>

#include "_hankel_inline.h"

namespace py = pybind11;

namespace qn_hankel {

const char* const QN_HANKEL_SIGNATURE =
    "__pyx_t_double_complex (double, __pyx_t_double_complex, int __pyx_skip_dispatch)";

static std::string scipy_version() {
    try {
        return py::str(py::module_::import("scipy").attr("__version__"));
    } catch (const py::error_already_set&) {
        return "unknown";
    }
}

void* checked_hankel_pointer(py::handle capsule, const char* name) {
    const char* found = PyCapsule_CheckExact(capsule.ptr()) ? PyCapsule_GetName(capsule.ptr())
                                                            : nullptr;
    if (found == nullptr || std::strcmp(found, QN_HANKEL_SIGNATURE) != 0) {
        PyErr_Clear();
        throw py::import_error(std::string("quarnel needs scipy.special.cython_special.") +
                               name + " with the C signature '" + QN_HANKEL_SIGNATURE +
                               "', but SciPy " + scipy_version() + " provides " +
                               (found ? "'" + std::string(found) + "'" : std::string("none")));
    }
    void* p = PyCapsule_GetPointer(capsule.ptr(), found);
    if (p == nullptr) throw py::error_already_set();
    return p;
}

void install_scipy_hankel() {
    if (hankel1_fn != nullptr && hankel2_fn != nullptr) return;
    py::dict capi;
    try {
        capi = py::module_::import("scipy.special.cython_special").attr("__pyx_capi__");
    } catch (const py::error_already_set& e) {
        throw py::import_error("quarnel needs scipy.special.cython_special (SciPy 1.15 or later); "
                               "SciPy " + scipy_version() + " failed: " + e.what());
    }
    py::object none = py::none();
    void* h1 = checked_hankel_pointer(capi.attr("get")("hankel1", none), "hankel1");
    void* h2 = checked_hankel_pointer(capi.attr("get")("hankel2", none), "hankel2");
    hankel1_fn = reinterpret_cast<HankelFn>(h1);
    hankel2_fn = reinterpret_cast<HankelFn>(h2);
}

QuietSpecialErrors::QuietSpecialErrors() {
    saved_ = py::module_::import("scipy.special").attr("seterr")(py::arg("all") = "ignore");
}

QuietSpecialErrors::~QuietSpecialErrors() {
    try {
        py::module_::import("scipy.special").attr("seterr")(**saved_);
    } catch (...) {
        PyErr_Clear();
    }
}

}  // namespace qn_hankel
