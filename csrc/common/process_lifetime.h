// Python objects kept for the life of the process are owned py::objects that
// are never destroyed, so no reference is dropped after the interpreter has
// finalized. Two forms, nothing else:
// - made once on first use, with the GIL held: process_lifetime<T>(lambda);
// - state set later (the module a helper serves, remembered functions): a
//   py::object, or a container of them, allocated with new and never freed.
#pragma once
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace zx {
namespace py = pybind11;

// The result of `make()`, made once. Each lambda has a type of its own and so a
// store of its own: pass a lambda, never a function pointer.
template <typename T, typename Make>
const T& process_lifetime(Make&& make) {
    static_assert(!std::is_pointer_v<std::decay_t<Make>>, "pass a lambda");
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<T> storage;
    return storage.call_once_and_store_result(std::forward<Make>(make)).get_stored();
}

}  // namespace zx
