// Python semantics from C++: late-bound module globals, truth, comparison,
// attribute tests, printing through Python and process exit through SystemExit.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace zx {
namespace py = pybind11;

// Late binding: which internal calls go through the module global.
//  - Every module global a Python rendering of the code would name (an alias
//    such as GZV, an import, a class, a hook, a switch, and every entry point
//    of the module itself) is read from the module's dict at the moment of the
//    call, once per read the Python code makes; never cached in C++.
//  - global(name)(...) is the plain form, right for any global.
//  - call_global(name, direct, args...) is the same call with a fast path: only
//    for an entry point this module bound with zx::def, which while still the
//    original binding runs as C++ (no Python call). Where the direct branch
//    needs other arguments (tensors, a memo) or one read serves a loop, it is
//    spelled out: fn = global(name); is_original(name, fn) ? direct : fn(...).
//    The direct branch's C++ exceptions reach Python only at the binding's
//    boundary; a caller that tests Python exception types wraps it in
//    python_errors (common/interop.h).
//  - A direct C++ call with no lookup only for code that is not a module
//    global (file-local steps, common helpers), never for an entry point.
// The module whose globals the functions of this extension read.
void bind_module(py::module_ m);
py::module_ this_module();
// A module global looked up at each call (then the builtins), as Python would.
py::object global(const char* name);
void set_global(const char* name, py::handle value);

// Functions bound by the extension, remembered so that a caller can take a
// direct C++ path while the user has not replaced the module global.
void remember_original(const char* name, py::handle fn);
bool is_original(const char* name, py::handle fn);

template <typename F, typename... Extra>
void def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    m.def(name, std::forward<F>(f), extra...);
    remember_original(name, m.attr(name));
}

// Calls the module global `name` unless it is still the original binding,
// in which case `direct` runs instead.
template <typename Direct, typename... Args>
py::object call_global(const char* name, Direct&& direct, Args&&... args) {
    py::object fn = global(name);
    if (is_original(name, fn)) return py::object(direct());
    return fn(std::forward<Args>(args)...);
}

// A new reference from the C API as an object; a null result raises its error.
py::object steal(PyObject* o);

bool truthy(py::handle o);
// o[i], o[key] and o[key] = value, with the interpreter's own rules.
py::object get_item_at(py::handle o, Py_ssize_t i);
template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
py::object get_item(py::handle o, I i) {
    return get_item_at(o, static_cast<Py_ssize_t>(i));
}
py::object get_item(py::handle o, const char* key);
py::object get_item(py::handle o, py::handle key);
void set_item(py::handle o, py::handle key, py::handle value);
void set_item(py::handle o, const char* key, py::handle value);
// `item in container`, with the interpreter's own rules.
bool contains(py::handle container, py::handle item);
bool contains(py::handle container, const char* item);
// a + b with the interpreter's own rules (and TypeError texts).
py::object concat(py::handle a, py::handle b);
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
// hasattr that swallows AttributeError only.
bool has_attr(py::handle o, const char* name);
// getattr(o, name, None) with the same rule.
py::object attr_or_none(py::handle o, const char* name);
Py_ssize_t length(py::handle o);
// str(len(o))
py::str len_str(py::handle o);

// "fmt" % arg, with Python's own formatting.
py::str format(const char* fmt, py::handle arg);

// print(...) through the builtins, so redirections of sys.stdout see it.
template <typename... Args>
void print(Args&&... args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}
// traceback.print_exc(limit=None, chain=True) for the exception being handled.
void print_exception(py::error_already_set& e);
// Raise SystemExit(code) through Python.
[[noreturn]] void system_exit(py::object code = py::none());
// Raising: the one way to leave C++ with a Python exception.
//   raise(type, text)            a ready message
//   raise_format(type, fmt, ...) a message in PyUnicode_FromFormat's codes (%s, %zd, %R, %U, ...)
//   raise_from(cause, type, text) as `raise type(text) from cause`
// Only a C entry point that returns null to the interpreter (a module's init,
// the argument check ahead of a bound function) sets the error and returns.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_format(PyObject* type, const char* fmt, ...);
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message);
// TypeError 'argument "<name>" must be <type>, not <given type>' unless
// `value` is exactly of `type` (None and subclasses refused).
void require_exact(py::handle value, PyTypeObject* type, const char* name);

// The base package's configuration object, looked up through the module
// global GZV at each use, and one of its getters called.
py::object opts();
py::object opt(const char* getter);
bool opt_flag(const char* getter);

// One level of a recursion over user structures: Py_EnterRecursiveCall, and a
// RecursionError as well when the thread's C stack runs short, which a raised
// recursion limit would otherwise turn into a crash.
class RecursiveCall {
public:
    explicit RecursiveCall(const char* where);
    ~RecursiveCall();
    RecursiveCall(const RecursiveCall&) = delete;
    RecursiveCall& operator=(const RecursiveCall&) = delete;
};

// c10 errors reach Python as the types torch itself raises.
void register_error_translation();

}  // namespace zx
