// Module entry point that lets an import-time exception leave with its own type.
#pragma once
#include <pybind11/pybind11.h>

// Like PYBIND11_MODULE (multi-phase init), but an exception raised while the
// module body runs is restored as it is instead of being wrapped in ImportError.
#define ZX_MODULE(name, variable)                                                   \
    static void zx_init_##name(pybind11::module_&);                                 \
    static int zx_exec_##name(PyObject* pm) {                                       \
        try {                                                                       \
            pybind11::detail::ensure_internals();                                   \
            auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);           \
            zx_init_##name(m);                                                      \
            return 0;                                                               \
        } catch (pybind11::error_already_set & e) {                                 \
            e.restore();                                                            \
        } catch (const std::exception& e) {                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                           \
        }                                                                           \
        return -1;                                                                  \
    }                                                                               \
    static PyModuleDef_Slot zx_slots_##name[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(&zx_exec_##name)}, {0, nullptr}};     \
    static PyModuleDef zx_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,   \
                                        nullptr, zx_slots_##name, nullptr, nullptr, \
                                        nullptr};                                   \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                          \
        return PyModuleDef_Init(&zx_def_##name);                                    \
    }                                                                               \
    static void zx_init_##name(pybind11::module_& variable)
