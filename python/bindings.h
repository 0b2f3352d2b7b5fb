#pragma once

// What the module's two sources share.
#include <pybind11/pybind11.h>

#include <string>

#include "formats/pattern_map.h"

namespace bp::python {

// A transform by the name the map files give it; ValueError for any other name.
Transform TransformNamed(const std::string& name);

// The fitting tool's search and forecast (python/fit_binding.cpp), in a module built with fit/.
void BindFit(pybind11::module_& m);

}  // namespace bp::python
