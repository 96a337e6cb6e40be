#include "bareload/threaded_module.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>
#include <cxxabi.h>
#include <pybind11/gil_safe_call_once.h>
#include <torch/csrc/autograd/python_variable.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "bareload/stages.h"
#include "bareload/worker_pool.h"
#include "common/interop.h"
#include "common/private_api.h"
#include "common/process_lifetime.h"
#include "common/py_utils.h"
#include "common/tensor_utils.h"

// From the OpenMP runtime that ATen is linked with, when there is one.
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace zx::bareload {

namespace {

// Activations with a direct ATen form, looked up once, at first use.
struct Activations {
    py::object tanh, sigmoid, relu;
};

const Activations& activations() {
    return process_lifetime<Activations>([] {
        py::module_ torch = py::module_::import("torch");
        return Activations{torch.attr("tanh"), torch.attr("sigmoid"), torch.attr("relu")};
    });
}

// The class's own step methods, stored when the class is made: a subclass or
// an instance that replaces one is called through Python.
struct StepMethods {
    py::object branch, main;
};

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<StepMethods> g_step_methods;

Py_ssize_t as_index(py::handle o) {
    Py_ssize_t i = PyNumber_AsSsize_t(o.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return i;
}

// The layers of the block in order: the module dictionary of a plain
// Sequential or ModuleList, indexing otherwise.
std::vector<py::object> layers_of(py::handle layer_array) {
    std::vector<py::object> out;
    py::object nn = global("nn");
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(layer_array.ptr()));
    if (type == nn.attr("Sequential").ptr() || type == nn.attr("ModuleList").ptr()) {
        py::object modules = layer_array.attr("_modules");
        for (py::handle v : modules.attr("values")()) out.push_back(py::reinterpret_borrow<py::object>(v));
        return out;
    }
    Py_ssize_t n = length(layer_array);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(get_item(layer_array, i));
    return out;
}

bool overridden(py::handle self, const char* name, py::handle original) {
    py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (PyDict_GetItemString(dict.ptr(), name) != nullptr) return true;
    py::str key(name);
    return private_api::type_lookup(Py_TYPE(self.ptr()), key.ptr()) != original.ptr();
}

py::object run_inline(const Stage& s, py::handle args, py::handle kwargs) {
    if (!s.native()) return run_python(s, args, kwargs);
    at::Tensor out;
    {
        py::gil_scoped_release release;
        out = run_native(s);
    }
    return wrap(out);
}

// A kept worker follows the caller's intra-op thread count, which may have
// changed since its last call. Only this thread's OpenMP count is set (ATen's
// set_num_threads is process-wide and fails in a forked child).
void follow_intra_op_threads(int count) {
    thread_local int t_count = 0;
    if (t_count == count) return;
    if (omp_set_num_threads != nullptr) omp_set_num_threads(count);
    t_count = count;
}

// Threaded blocks whose forward runs on this thread or up the chain of
// callers that handed it work (borrowed: each is held by its own call).
thread_local std::vector<PyObject*> t_running;

class RunningBlocks {
   public:
    explicit RunningBlocks(const std::vector<PyObject*>& chain) : saved_(std::move(t_running)) {
        t_running = chain;
    }
    ~RunningBlocks() { t_running = std::move(saved_); }
    RunningBlocks(const RunningBlocks&) = delete;
    RunningBlocks& operator=(const RunningBlocks&) = delete;

   private:
    std::vector<PyObject*> saved_;
};

bool running_up_the_chain(py::handle self) {
    for (PyObject* o : t_running)
        if (o == self.ptr()) return true;
    return false;
}

// One threaded forward: its stages, what each worker leaves behind, and the
// caller's state the workers run under (grad, inference and autocast state,
// intra-op thread count, recursion depth, the blocks running up the chain).
// The caller owns it while it waits; one whose caller left early is parked
// until its workers are idle, so that no worker outlives what it writes to.
struct ThreadedCall {
    ThreadedCall(py::handle self, std::vector<Stage> stages, py::handle args, py::handle kwargs)
        : self(py::reinterpret_borrow<py::object>(self)),
          args(py::reinterpret_borrow<py::object>(args)),
          kwargs(py::reinterpret_borrow<py::object>(kwargs)),
          stages(std::move(stages)),
          slots(this->stages.size()),
          intra_op(at::get_num_threads()),
          depth(private_api::recursion_depth()),
          chain(t_running) {
        chain.push_back(self.ptr());
    }

    py::object self, args, kwargs;
    std::vector<Stage> stages;
    std::vector<Slot> slots;
    at::ThreadLocalState state;
    int intra_op;
    int depth;
    std::vector<PyObject*> chain;
    size_t started = 0;
    // Last, so the workers go back to the pool before the rest is freed.
    std::optional<WorkerSet> workers;

    bool idle() const { return !workers || workers->idle(); }
};

// Calls whose caller left before their workers were done (a signal's
// exception). Touched only with the interpreter held.
std::vector<std::unique_ptr<ThreadedCall>>& parked_calls() {
    static auto* calls = new std::vector<std::unique_ptr<ThreadedCall>>();
    return *calls;
}

// In a forked child the parked calls' workers do not exist (and a lock they
// held at the fork stays held): the calls are left alone, unfreed, there.
bool forget_parked_calls_in_forked_child() {
    if (!in_forked_child()) return false;
    for (auto& call : parked_calls()) (void)call.release();
    parked_calls().clear();
    return true;
}

void free_idle_parked_calls() {
    if (forget_parked_calls_in_forked_child()) return;
    auto& parked = parked_calls();
    std::vector<std::unique_ptr<ThreadedCall>> done;
    for (auto it = parked.begin(); it != parked.end();) {
        if ((*it)->idle()) {
            done.push_back(std::move(*it));
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
    // `done` frees its calls here, after the list is consistent again: their
    // Python objects may run code that makes a threaded call itself.
}

// A Python stage takes the interpreter with the PyGILState calls rather than a
// scoped guard: a worker that the interpreter ends at shutdown (it unwinds
// out of the lock's acquisition) must leave the interpreter alone.
void run_python_on_worker(ThreadedCall& call, size_t c) {
    Slot& slot = call.slots[c];
    PyGILState_STATE gil = PyGILState_Ensure();
    {
        private_api::CarriedRecursion depth(call.depth);
        RunningBlocks running(call.chain);
        try {
            slot.object = run_python(call.stages[c], call.args, call.kwargs);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            slot.error = std::current_exception();
        }
    }
    PyGILState_Release(gil);
}

void run_on_worker(ThreadedCall& call, size_t c) {
    at::ThreadLocalStateGuard guard(call.state);
    follow_intra_op_threads(call.intra_op);
    const Stage& s = call.stages[c];
    if (!s.native()) return run_python_on_worker(call, c);
    try {
        call.slots[c].tensor = run_native(s);
    } catch (...) {
        call.slots[c].error = std::current_exception();
    }
}

// Starts the stages in layer order; a failure to start one (no thread to be
// had) is returned, and the stages started so far run on.
std::exception_ptr start_workers(ThreadedCall& call) {
    const size_t n = call.stages.size();
    try {
        call.workers.emplace(n);
        for (; call.started < n; ++call.started) {
            const size_t c = call.started;
            call.workers->start(c, [&call, c] { run_on_worker(call, c); });
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// How long the caller waits between looks at pending signals.
constexpr std::chrono::milliseconds kSignalSlice{20};

// Joins the started workers in layer order, running signal handlers between
// slices as the interpreter would; false when a handler raised (its
// exception is set).
bool join_workers(ThreadedCall& call) {
    for (size_t c = 0; c < call.started; ++c) {
        for (;;) {
            bool done;
            {
                py::gil_scoped_release release;
                done = call.workers->wait_for(c, kSignalSlice);
            }
            if (done) break;
            if (PyErr_CheckSignals() != 0) return false;
        }
    }
    return true;
}

// Results into `outs`; the first failure in layer order (a failure to start
// counts first) is raised.
void collect(ThreadedCall& call, std::exception_ptr first, std::vector<py::object>& outs) {
    for (size_t c = 0; c < call.slots.size(); ++c) {
        Slot& slot = call.slots[c];
        if (slot.object) outs[c] = std::move(slot.object);
        else if (slot.tensor.defined()) outs[c] = wrap(slot.tensor);
        if (slot.error && !first) first = slot.error;
    }
    if (first) python_errors([&]() -> int { std::rethrow_exception(first); });
}

// At exit the interpreter ends a thread that asks for it while it shuts down,
// which the C++ frames of a worker inside a Python layer do not survive. So,
// as for a non-daemon thread, exit first waits for parked calls; an interrupt
// ends the wait.
void finish_parked_calls() {
    if (forget_parked_calls_in_forked_child()) return;
    auto& parked = parked_calls();
    while (!parked.empty()) {
        if (!join_workers(*parked.front())) throw py::error_already_set();
        free_idle_parked_calls();
    }
}

// Parked first, so that a failure to register the exit wait cannot free a
// call whose workers still run.
void park(std::unique_ptr<ThreadedCall> call) {
    parked_calls().push_back(std::move(call));
    static bool at_exit = [] {
        py::module_::import("atexit").attr("register")(
            py::cpp_function(&finish_parked_calls, py::name("finish_parked_calls")));
        return true;
    }();
    (void)at_exit;
}

// Runs every stage on a worker thread of its own, started and joined in layer
// order, under the caller's state (see ThreadedCall). Native stages run
// without the interpreter; the others take it for their Python calls. Results
// and the first failure in layer order reach the caller after the joins. A
// signal handler that raises while the caller waits ends the call at once,
// as it would a sequential one: layers still running finish on their
// workers, their results are dropped, and the workers go back to the pool.
void run_threaded(py::handle self, std::vector<Stage> stages, py::handle args, py::handle kwargs,
                  std::vector<py::object>& outs) {
    free_idle_parked_calls();
    auto call = std::make_unique<ThreadedCall>(self, std::move(stages), args, kwargs);
    std::exception_ptr first = start_workers(*call);
    if (!join_workers(*call)) {
        py::error_already_set interrupt;
        park(std::move(call));
        throw interrupt;
    }
    collect(*call, first, outs);
}

// view_tuple.tolist() as sizes, read in C++ for a CPU int64 tensor.
struct ViewShape {
    py::object list;
    std::optional<std::vector<int64_t>> sizes;
};

ViewShape view_shape(py::handle view_tuple) {
    ViewShape v;
    if (plain_tensor(view_tuple)) {
        at::Tensor t = THPVariable_Unpack(view_tuple.ptr());
        if (t.device().is_cpu() && t.scalar_type() == at::kLong && t.dim() == 1 &&
            !t.requires_grad()) {
            at::Tensor c = t.contiguous();
            const int64_t* p = c.data_ptr<int64_t>();
            v.sizes = std::vector<int64_t>(p, p + c.numel());
            return v;
        }
    }
    v.list = view_tuple.attr("tolist")();
    return v;
}

py::object shape_list(ViewShape& v) {
    if (!v.list) v.list = to_list(*v.sizes);
    return v.list;
}

// current + skip_weights[row][column, :].view(shape).to(current.device) * source
py::object add_term(py::handle skip_weights, Py_ssize_t row, Py_ssize_t column, ViewShape& shape,
                    py::handle current, py::handle source) {
    if (shape.sizes && plain_tensor(skip_weights) && plain_tensor(current) && plain_tensor(source)) {
        at::Tensor sw = THPVariable_Unpack(skip_weights.ptr());
        at::Tensor cur = THPVariable_Unpack(current.ptr());
        at::Tensor w = sw.select(0, row).select(0, column).view(*shape.sizes).to(cur.device());
        return wrap(at::add(cur, at::mul(w, THPVariable_Unpack(source.ptr()))));
    }
    py::object w = get_item(skip_weights, row);
    py::object key = py::make_tuple(py::int_(column), py::slice(py::none(), py::none(), py::none()));
    w = get_item(w, key);
    w = w.attr("view")(shape_list(shape)).attr("to")(current.attr("device"));
    py::object product = steal(PyNumber_Multiply(w.ptr(), source.ptr()));
    return concat(current, product);
}

py::object activate(py::handle value) {
    py::object fn = opt("get_zvn_forward_function");
    if (plain_tensor(value)) {
        const Activations& known = activations();
        const at::Tensor& t = THPVariable_Unpack(value.ptr());
        if (fn.is(known.tanh)) return wrap(at::tanh(t));
        if (fn.is(known.sigmoid)) return wrap(at::sigmoid(t));
        if (fn.is(known.relu)) return wrap(at::relu(t));
    }
    return fn(value);
}

py::object combine(py::handle self, std::vector<py::object>& outs, py::handle processors) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(outs.size());
    py::object current;
    bool weighted = n >= 2 && has_attr(self, "skip_weights");
    py::object skip_weights;
    ViewShape shape;
    if (weighted) {
        skip_weights = self.attr("skip_weights");
        shape = view_shape(self.attr("view_tuple"));
    }
    for (Py_ssize_t out_index = 0; out_index < n; ++out_index) {
        current = outs[out_index];
        if (weighted) {
            for (Py_ssize_t in_index = 0; in_index < out_index; ++in_index)
                current = add_term(skip_weights, out_index - 1, in_index, shape, current, outs[in_index]);
            if (out_index < n - 1) current = activate(current);
        }
        outs[out_index] = current;
    }
    py::object last = get_item(processors, -1);
    // An empty block has no output, as the local it would be read from. The
    // imitated UnboundLocalError text is relied on by callers: keep it as is.
    if (!current)
        raise(PyExc_UnboundLocalError,
              "cannot access local variable 'current_out' where it is not associated with a value");
    if (!last.is_none()) current = last.attr("post")(current);
    return current;
}

bool threading_requested(py::handle self) {
    if (!truthy(global("doing_threading"))) return false;
    // A trace or a compilation records the sequential form.
    if (torch_tracing()) return false;
    if (truthy(global("torch").attr("compiler").attr("is_compiling")())) return false;
    // Workers would share a Python dispatch or torch-function mode at once.
    if (python_mode_active()) return false;
    // A block that reaches itself nests on the thread it runs on, within the
    // recursion limit, instead of taking new workers at every level.
    return !running_up_the_chain(self);
}

// One stage per layer, the main layer last; with replaced step methods every
// stage calls them and they write into `slots`.
std::vector<Stage> plan_stages(py::handle self, const std::vector<py::object>& layers,
                               py::handle processors, bool methods, py::handle slots,
                               py::handle args, py::handle kwargs) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(layers.size());
    bool allow_native = !methods && native_allowed();
    std::vector<Stage> stages;
    stages.reserve(n);
    for (Py_ssize_t c = 0; c < n; ++c) {
        bool main = c == n - 1;
        if (methods) {
            Stage s;
            s.kind = Stage::Kind::Method;
            s.index = c;
            s.main = main;
            s.method = self.attr(main ? "process_and_pre" : "process_and_forward");
            s.slots = py::reinterpret_borrow<py::object>(slots);
            stages.push_back(std::move(s));
        } else {
            stages.push_back(plan_stage(self, layers[c], processors, c, main, args, kwargs, allow_native));
        }
    }
    return stages;
}

py::object forward(py::object self, py::args args, py::kwargs kwargs) {
    bool multi = threading_requested(self);
    std::vector<py::object> layers = layers_of(self.attr("layer_array"));
    const Py_ssize_t n = static_cast<Py_ssize_t>(layers.size());
    py::object processors = self.attr("processor_array");
    const StepMethods& own = g_step_methods.get_stored();
    bool methods = overridden(self, "process_and_forward", own.branch) ||
                   overridden(self, "process_and_pre", own.main);
    py::list slots;
    if (methods)
        for (Py_ssize_t c = 0; c < n; ++c) slots.append(py::none());
    std::vector<Stage> stages = plan_stages(self, layers, processors, methods, slots, args, kwargs);
    std::vector<py::object> outs(n, py::none());
    if (multi && !in_forked_child()) {
        run_threaded(self, std::move(stages), args, kwargs, outs);
    } else {
        for (Py_ssize_t c = 0; c < n; ++c) outs[c] = run_inline(stages[c], args, kwargs);
    }
    if (methods)
        for (Py_ssize_t c = 0; c < n; ++c) outs[c] = get_item(slots, c);
    return combine(self, outs, processors);
}

void init(py::object self, py::object original) {
    global("nn").attr("Module").attr("__init__")(self);
    py::setattr(self, "layer_array", original.attr("layer_array"));
    py::setattr(self, "processor_array", original.attr("processor_array"));
    if (has_attr(original, "skip_weights")) {
        py::object sw = original.attr("skip_weights");
        if (length(sw) >= 2) {
            // A detached leaf over the layer's storage, kept in the state dict.
            py::object rows = get_item(sw, py::slice(py::int_(1), py::none(), py::none()));
            self.attr("register_buffer")("skip_weights", rows.attr("detach")());
        }
    }
    py::object reg = self.attr("register_buffer");
    reg("node_index", original.attr("node_index").attr("clone")().attr("detach")());
    reg("module_id", original.attr("module_id").attr("clone")().attr("detach")());
    reg("num_cycles", original.attr("num_cycles"));
    reg("view_tuple", original.attr("view_tuple"));
}

// process_and_forward(c, dendrite_outs, *inputs, **kwargs)
py::object process_and_forward(py::object self, py::args args2, py::kwargs kwargs2) {
    py::object c = steal(PySequence_GetItem(args2.ptr(), 0));
    py::object outs = steal(PySequence_GetItem(args2.ptr(), 1));
    py::object inputs = steal(PySequence_GetSlice(args2.ptr(), 2, PY_SSIZE_T_MAX));
    py::object layer = get_item(self.attr("layer_array"), c);
    Stage s = plan_stage(self, layer, self.attr("processor_array"), as_index(c), false, inputs,
                         kwargs2, native_allowed());
    set_item(outs, py::int_(c), run_inline(s, inputs, kwargs2));
    return py::none();
}

// process_and_pre(dendrite_outs, *inputs, **kwargs)
py::object process_and_pre(py::object self, py::args args, py::kwargs kwargs) {
    py::object outs = steal(PySequence_GetItem(args.ptr(), 0));
    py::object inputs = steal(PySequence_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
    py::object layer_array = self.attr("layer_array");
    py::object layer = get_item(layer_array, -1);
    Stage s = plan_stage(self, layer, self.attr("processor_array"), -1, true, inputs, kwargs,
                         native_allowed());
    py::object out = run_inline(s, inputs, kwargs);
    set_item(outs, py::int_(length(self.attr("layer_array")) - 1), out);
    return py::none();
}

}  // namespace

py::object make_threaded_class(py::module_& m, py::handle module_base) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ZVNModulePyThread";
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type("ZVNModulePyThread", py::make_tuple(module_base), ns);
    // A cpp_function named __init__ would be taken for pybind11's own constructor.
    cls.attr("__init__") = py::cpp_function(&init, py::name("_init"), py::is_method(cls),
                                            py::arg("original_module"));
    cls.attr("process_and_forward") =
        py::cpp_function(&process_and_forward, py::name("process_and_forward"), py::is_method(cls));
    cls.attr("process_and_pre") =
        py::cpp_function(&process_and_pre, py::name("process_and_pre"), py::is_method(cls));
    cls.attr("forward") = py::cpp_function(&forward, py::name("forward"), py::is_method(cls));
    py::object dict = cls.attr("__dict__");
    g_step_methods.call_once_and_store_result(
        [&] { return StepMethods{dict["process_and_forward"], dict["process_and_pre"]}; });
    return cls;
}

}  // namespace zx::bareload
