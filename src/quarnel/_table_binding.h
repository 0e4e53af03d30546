// Registers the interpolation tables' bindings on the compiled module.
#pragma once

#include <pybind11/pybind11.h>

void add_table(pybind11::module_& m);
