// One layer of a threaded block: how it runs (a native Linear/Conv2d call that
// needs no interpreter, or a call into Python) and where its result goes.
#pragma once
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace zx::bareload {
namespace py = pybind11;

struct Stage {
    enum class Kind { Python, Method, Linear, Conv2d };
    Kind kind = Kind::Python;
    Py_ssize_t index = 0;
    bool main = false;
    // Python and Method stages
    py::object self, layer, method, slots;
    // native stages
    at::Tensor input, weight;
    std::optional<at::Tensor> bias;
    std::vector<int64_t> stride, padding, dilation;
    std::optional<std::string> padding_text;
    int64_t groups = 1;

    bool native() const { return kind == Kind::Linear || kind == Kind::Conv2d; }
};

// What one stage left behind: a Python object (written, and freed, with the
// interpreter held), a tensor from a native call, or an exception.
struct Slot {
    py::object object;
    at::Tensor tensor;
    std::exception_ptr error;
};

// torch.jit.trace is recording on this thread.
bool torch_tracing();

// A Python dispatch mode or torch-function mode is active on this thread.
bool python_mode_active();

// Whether native calls may be planned at all for this forward (no tracing, no
// Python dispatch or torch-function mode).
bool native_allowed();

// Decides how layer `index` runs for these inputs. `main` selects the main
// layer's rules (forward called directly, no hooks). The processor entry and
// the layer are read here; a native plan is made only when the entry is None.
Stage plan_stage(py::handle self, py::handle layer, py::handle processors, Py_ssize_t index,
                 bool main, py::handle args, py::handle kwargs, bool allow_native);

// Runs a stage on the current thread. Python stages need the interpreter held;
// native ones do not.
at::Tensor run_native(const Stage& s);
py::object run_python(const Stage& s, py::handle args, py::handle kwargs);

// The branch and main steps in Python terms, for stages that call into Python.
py::object branch_step(py::handle processors, py::handle layer, Py_ssize_t index,
                       py::handle args, py::handle kwargs);
py::object main_step(py::handle processors, py::handle layer, py::handle args,
                     py::handle kwargs);

}  // namespace zx::bareload
