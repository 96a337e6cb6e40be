// zx_save_net and load_net: the inference checkpoint written, the network
// checkpoint read, in the pickled-module, safetensors or weight-tying form.
#include <string>

#include "common/py_utils.h"
#include "utils_zvx/atomic_write.h"
#include "utils_zvx/bindings.h"
#include "utils_zvx/cleaning.h"
#include "utils_zvx/warning_filter.h"

namespace zx {

namespace {

// Matched as a substring of the error text by shared_memory_error; an error worded otherwise gets
// no fallback.
const char* const kSharedMemoryText = "Some tensors share memory";
const char* const kFallbackLine =
    "Detected shared-memory tensors while saving _zvn checkpoint; falling back to "
    "weight-tying-aware save.";

// Only the process whose RANK is absent or the integer 0 writes.
bool writing_rank() {
    // RANK is converted by int, so a value that is not an integer raises here instead of skipping
    // the save.
    py::object environ = global("os").attr("environ");
    if (!contains(environ, "RANK")) return true;
    py::object rank = global("int")(environ[py::str("RANK")]);
    return eq(rank, py::int_(0));
}

void make_folders(py::handle folder, py::handle save_point) {
    py::object os = global("os");
    if (!truthy(os.attr("path").attr("isdir")(folder))) os.attr("makedirs")(folder);
    if (!truthy(os.attr("path").attr("isdir")(save_point))) os.attr("mkdir")(save_point);
}

// A missing attribute is the accepted case and its AttributeError is cleared; any other failure of
// the deletion is thrown.
void drop_tracker_string(py::handle net) {
    if (PyObject_DelAttrString(net.ptr(), "tracker_string") == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// The safetensors writer refuses non-contiguous tensors. Only the data is replaced, so the
// parameter objects, and modules that share one, stay as they are.
void contiguous_parameters(py::handle net) {
    for (py::handle parameter : py::iter(net.attr("parameters")())) {
        py::object data = parameter.attr("data");
        parameter.attr("data") = data.attr("contiguous")();
    }
}

bool shared_memory_error(py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    return contains(py::str(e.value()), kSharedMemoryText);
}

// Picks the format from two switches: without safetensors the whole module is pickled, otherwise
// tensors are written, either by the weight-tying writer or as a plain state dictionary.
void write_model(py::handle net, py::handle path) {
    if (!opt_flag("get_using_safe_tensors")) {
        global("torch").attr("save")(net, path);
        return;
    }
    py::object uzv = global("UZV");
    if (opt_flag("get_weight_tying_experimental")) {
        uzv.attr("save_model_with_weight_tying")(net, path);
        return;
    }
    // Both attempts write to the same path, which is the temporary one under atomic_write, so a
    // failed first attempt never touches the final file.
    try {
        global("save_file")(net.attr("state_dict")(), path);
    } catch (py::error_already_set& e) {
        if (!shared_memory_error(e)) throw;
        zx::print(kFallbackLine);
        uzv.attr("save_model_with_weight_tying")(net, path);
    }
}

// Folder "m" and name "best" give "m/best_zvn.pt", while load_net appends only ".pt" and so needs
// the name "best_zvn" to read that file. The cleaning steps are given a deep copy instead of the
// caller's network.
py::object zx_save_net(py::object net, py::object folder, py::object name) {
    if (!writing_rank()) return py::none();
    py::object save_point = concat(folder, py::str("/"));
    py::object path = concat(concat(save_point, name), py::str("_zvn.pt"));
    py::object copy = global("UZV").attr("deep_copy_zvn")(net);
    make_folders(folder, save_point);
    py::object cleaned = clean_steps(copy);
    drop_tracker_string(cleaned);
    contiguous_parameters(cleaned);
    atomic_write(path, [&](py::handle temp) { write_model(cleaned, temp); });
    return py::none();
}

// with cm as value: body(value), with the context-manager protocol's exit.
template <typename Body>
py::object with_context(py::object cm, Body&& body) {
    // As in a Python with statement, both methods are looked up on the type, and __exit__ is
    // fetched before __enter__ runs, so an object without it fails before anything is entered.
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? e.trace() : py::none();
        // A true result from __exit__ swallows the error. The body then has no value and None is
        // returned, which weight_tying_probe treats as a file without metadata.
        if (!truthy(exit(cm, e.type(), e.value(), trace))) throw;
        return py::none();
    }
    // Kept outside the try block, so an error raised by this exit call does not cause a second
    // one.
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

// The weight-tying loader when the file's header names the key, else a null object.
py::object weight_tying_probe(py::handle net, py::handle path) {
    // An ordinary exception from opening the file, reading its header or running the weight-tying
    // loader gives a null object, and load_safetensors goes on to the plain route. Errors outside
    // Exception, such as KeyboardInterrupt, still leave.
    try {
        py::object metadata =
            with_context(global("safe_open")(path, py::arg("framework") = "pt"),
                         [](py::handle f) { return f.attr("metadata")(); });
        if (metadata.is_none() || !truthy(metadata) || !contains(metadata, "weight_tying"))
            return py::object();
        return global("UZV").attr("load_model_with_weight_tying")(net, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

// The caught error holds its traceback apart from the exception value; it is set on the value so
// that a chained report can show where each error arose.
void attach_traceback(py::error_already_set& e) {
    py::object trace = e.trace();
    if (trace && !trace.is_none() && PyException_SetTraceback(e.value().ptr(), trace.ptr()) != 0)
        throw py::error_already_set();
}

// `raise second from first`: the second error leaves with its own type and text.
void chain(py::error_already_set& second, py::error_already_set& first) {
    attach_traceback(first);
    attach_traceback(second);
    // Setting the context and setting the cause each take over one reference, hence a separate
    // inc_ref for each call.
    PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
    PyException_SetCause(second.value().ptr(), first.value().inc_ref().ptr());
}

// The file must hold an object with a state_dict method, not a bare dictionary. Any Python error
// in the first attempt, including one from state_dict, leads to a second load with weights_only
// left at its default; if that fails too, its error is thrown with the first as its cause.
py::object pickled_state_dict(py::handle path) {
    py::object torch = global("torch");
    try {
        return torch
            .attr("load")(path, py::arg("map_location") = torch.attr("device")("cpu"),
                          py::arg("weights_only") = false)
            .attr("state_dict")();
    } catch (py::error_already_set& first) {
        try {
            return torch.attr("load")(path, py::arg("map_location") = torch.attr("device")("cpu"))
                .attr("state_dict")();
        } catch (py::error_already_set& second) {
            chain(second, first);
            throw;
        }
    }
}

// The network checkpoint's state dictionary in the pickled form. Every warning
// is silenced meanwhile; the filter list is left as it was before the call,
// whatever happens.
py::object quiet_pickled_state_dict(py::handle path) {
    // Taken before add_future_warning runs, so that restoring it also undoes whatever that call
    // and its counterpart do to the list.
    py::list saved = filter_snapshot();
    global("add_future_warning")();
    // Runs once on either outcome of the load. The saved filters are put back even when
    // remove_future_warning throws, and that error then goes to the caller.
    auto finish = [&] {
        try {
            global("remove_future_warning")();
        } catch (py::error_already_set&) {
            restore_filters(saved);
            throw;
        }
        restore_filters(saved);
    };
    py::object state_dict;
    try {
        state_dict = pickled_state_dict(path);
    } catch (py::error_already_set&) {
        finish();
        throw;
    }
    // Outside the try block, so an error from finish itself cannot run it a second time.
    finish();
    return state_dict;
}

py::object load_from_dict(py::handle net, py::handle state_dict) {
    return global("UZV").attr("load_net_from_dict")(net, state_dict);
}

// A safetensors file: the weight-tying loader under the experimental switch or
// when the header names the key, else the plain state dictionary.
py::object load_safetensors(py::handle net, py::handle model_path) {
    // With the switch on there is no probe and no fallback: an error from the weight-tying loader
    // reaches the caller.
    if (opt_flag("get_weight_tying_experimental"))
        return global("UZV").attr("load_model_with_weight_tying")(net, model_path);
    py::object tied = weight_tying_probe(net, model_path);
    // Tests for a null object, not for Python truth, so even a None returned by the weight-tying
    // loader counts as its result.
    if (tied) return tied;
    py::object state_dict = global("load_file")(model_path);
    return load_from_dict(net, state_dict);
}

// The switch, not the file, decides the reader: both forms use the ".pt" ending, so a file has to
// be loaded under the same safetensors setting it was saved with.
py::object load_net(py::object net, py::object folder, py::object name) {
    py::object save_point = concat(folder, py::str("/"));
    bool safe = opt_flag("get_using_safe_tensors");
    py::object path = concat(concat(save_point, name), py::str(".pt"));
    if (safe) return load_safetensors(net, path);
    py::object state_dict = quiet_pickled_state_dict(path);
    return load_from_dict(net, state_dict);
}

}  // namespace

void bind_model_files(py::module_& m) {
    def(m, "zx_save_net", &zx_save_net, py::arg("net"), py::arg("folder"), py::arg("name"));
    def(m, "load_net", &load_net, py::arg("net"), py::arg("folder"), py::arg("name"));
}

}  // namespace zx
