// The package body of `mirovex`.
#include "runtime/runtime.hpp"

namespace {

void body(mx::py::dict ns) {
    ns["__version__"] = "0.1.1";
}

}  // namespace

MX_MODULE_BODY("mirovex", body);
