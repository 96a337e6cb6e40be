// Model files written atomically: a temporary file in the same folder, synced,
// then renamed onto the path.
#include "utils_zvx/atomic_write.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "common/py_utils.h"

namespace zx {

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
    // Writers that pass the path on to C++ cut it at a NUL byte and would
    // leave a file under the shorter name; refused as os.open refuses it.
    if (contains(path, py::str("\0", 1))) raise(PyExc_ValueError, "embedded null byte");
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

}  // namespace zx
