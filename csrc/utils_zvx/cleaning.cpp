// clean_net and the pieces a save shares with it.
#include "utils_zvx/cleaning.h"

#include <unistd.h>

#include <atomic>

#include "common/py_utils.h"
#include "utils_zvx/bindings.h"

namespace zx {

py::object clean_steps(py::handle net) {
    py::object first = global("BZV").attr("blockwise_network")(net);
    py::object second = global("UZV").attr("deep_copy_zvn")(first);
    return global("BL").attr("refresh_net")(second);
}

py::object concat(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

namespace {

std::atomic<unsigned long> g_temp_counter{0};

// os.fsync of a file or folder opened read-only.
void sync_path(py::handle os, py::handle path) {
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

void remove_quietly(py::handle os, py::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void atomic_write(py::handle path, const std::function<void(py::handle)>& write) {
    py::object os = global("os");
    py::object os_path = os.attr("path");
    py::object folder = os_path.attr("dirname")(path);
    std::string tag = "." + std::to_string(static_cast<long>(getpid())) + "." +
                      std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
    py::object temp = os_path.attr("join")(
        folder, concat(concat(py::str("."), os_path.attr("basename")(path)), py::str(tag)));
    try {
        write(temp);
        sync_path(os, temp);
        os.attr("replace")(temp, path);
    } catch (py::error_already_set&) {
        remove_quietly(os, temp);
        throw;
    } catch (...) {
        remove_quietly(os, temp);
        throw;
    }
    // The rename itself survives a crash once its folder is synced.
    try {
        sync_path(os, truthy(folder) ? folder : py::str("."));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

namespace {

py::object clean_net(py::object net) { return clean_steps(net); }

}  // namespace

void bind_cleaning(py::module_& m) { def(m, "clean_net", &clean_net, py::arg("net")); }

}  // namespace zx
