// Declarations of the module bodies listed in modules.def.
#pragma once

#include "runtime/runtime.hpp"

namespace mivo::modules {

namespace py = pybind11;
namespace rt = mivo::rt;
using namespace pybind11::literals;

#define MODULE(fn, name, package) void fn(rt::Module& m);
#include "mivo_privacy/modules.def"
#undef MODULE

}  // namespace mivo::modules
