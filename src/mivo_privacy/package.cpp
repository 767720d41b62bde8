// The extension's entry point: the top package `mivo_privacy` and its module table.
#include "mivo_privacy/modules.hpp"

namespace {

constexpr mivo::rt::ModuleEntry kModules[] = {
#define MODULE(fn, name, package) {name, &mivo::modules::fn, package},
#include "mivo_privacy/modules.def"
#undef MODULE
};

constexpr mivo::rt::PackageDef kPackage = {
    "mivo_privacy",
    "Main module for mivo_privacy.",
    kModules,
    sizeof(kModules) / sizeof(kModules[0]),
};

}  // namespace

PyMODINIT_FUNC PyInit_mivo_privacy() {
    return mivo::rt::init_package(&kPackage);
}
