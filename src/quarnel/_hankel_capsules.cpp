/*
 * Takes C function pointers out of SciPy's Cython capsules and stores them in the globals that the
 * inline Hankel wrappers call; a separate scope guard silences SciPy's special-function error
 * actions. A pointer is cast only after its capsule's name has matched the expected signature
 * text. The wrappers call through the globals without a null test, so installation must succeed
 * before they run.
 */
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
        // Used only to word import errors, so a failed lookup becomes "unknown" rather than
        // replacing the error being reported.
        return py::str(py::module_::import("scipy").attr("__version__"));
    } catch (const py::error_already_set&) {
        return "unknown";
    }
}

void* checked_hankel_pointer(py::handle capsule, const char* name) {
    // Cython names each capsule after its C signature, so comparing names is the type check. None,
    // passed for a missing entry, gives a null name and is rejected too.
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
    if (hankel1_fn != nullptr && hankel2_fn != nullptr && hankel2e_fn != nullptr) return;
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
    void* h2e = checked_hankel_pointer(capi.attr("get")("hankel2e", none), "hankel2e");
    // Assigned only after all three checks pass, so a throw above leaves the globals unchanged.
    hankel1_fn = reinterpret_cast<HankelFn>(h1);
    hankel2_fn = reinterpret_cast<HankelFn>(h2);
    hankel2e_fn = reinterpret_cast<HankelFn>(h2e);
}

QuietSpecialErrors::QuietSpecialErrors() {
    // A signal that is already pending ends the call before anything changes.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    seterr_ = py::module_::import("scipy.special").attr("seterr");
    // seterr returns the previous actions as a dict, which the destructor passes back as keyword
    // arguments.
    saved_ = seterr_(py::arg("all") = "ignore");
}

QuietSpecialErrors::~QuietSpecialErrors() {
    // Runs on every exit path. An exception set on the way out is put aside so
    // that the restore runs undisturbed, and put back afterwards; a restore cut
    // short by a fresh signal is tried again rather than leaving "ignore".
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const py::tuple no_args;
    for (int attempt = 0; attempt < 4; ++attempt) {
        PyObject* previous = PyObject_Call(seterr_.ptr(), no_args.ptr(), saved_.ptr());
        if (previous != nullptr) {
            Py_DECREF(previous);
            break;
        }
        PyErr_Clear();
    }
    // Takes over the three fetched references, so they need no decref; nulls leave no exception
    // set.
    PyErr_Restore(type, value, trace);
}

}  // namespace qn_hankel
