// clean_net: the inference form of a network, as a save makes it too.
#include "utils_zvx/cleaning.h"

#include "common/py_utils.h"
#include "utils_zvx/bindings.h"

namespace zx {

py::object clean_steps(py::handle net) {
    py::object first = global("BZV").attr("blockwise_network")(net);
    py::object second = global("UZV").attr("deep_copy_zvn")(first);
    return global("BL").attr("refresh_net")(second);
}

namespace {

py::object clean_net(py::object net) { return clean_steps(net); }

}  // namespace

void bind_cleaning(py::module_& m) { def(m, "clean_net", &clean_net, py::arg("net")); }

}  // namespace zx
