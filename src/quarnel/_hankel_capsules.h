// Binding-layer helpers around SciPy's Hankel capsules.
#pragma once

#include <pybind11/pybind11.h>

namespace qn_hankel {

// The capsule signature the pointers are cast to.
extern const char* const QN_HANKEL_SIGNATURE;

// Looks up hankel1, hankel2 and hankel2e once and installs them; ImportError naming the SciPy
// version when a capsule is missing or carries another signature.
void install_scipy_hankel();

// The pointer inside one capsule, after the same signature check.
void* checked_hankel_pointer(pybind11::handle capsule, const char* name);

// While alive, SciPy's special-function error actions on the calling thread are
// "ignore": the parallel regions call xsf with the interpreter lock released, and
// a "raise" or "warn" action would make xsf take the lock and leave a Python error
// behind. Worker threads start with SciPy's defaults, which ignore these errors.
// Construct and destroy with the lock held; the actions as they were come back
// however the scope ends (return, exception, KeyboardInterrupt).
class QuietSpecialErrors {
public:
    QuietSpecialErrors();
    ~QuietSpecialErrors();
    QuietSpecialErrors(const QuietSpecialErrors&) = delete;
    QuietSpecialErrors& operator=(const QuietSpecialErrors&) = delete;

private:
    pybind11::object seterr_;
    pybind11::object saved_;
};

}  // namespace qn_hankel
