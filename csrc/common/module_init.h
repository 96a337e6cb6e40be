// The prologue every extension module shares: its entry point, the module
// whose globals its functions read, error translation, exact docstrings,
// Python signatures for what it binds, and the imports it keeps as globals.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

#include "common/private_api.h"

namespace zx {
namespace py = pybind11;

// Scope of one module body. Before it: the module bound as the one whose
// globals the functions read, c10 errors translated, pybind11's signature line
// left out of docstrings (they stay exactly as written; a function without one
// has __doc__ None). finish(): every function the body bound gets its Python
// signature and Python's argument errors (common/signature.h).
class ModuleBody {
public:
    explicit ModuleBody(py::module_ m);
    void finish();

private:
    py::module_ module_;
    std::optional<py::options> options_;
};

// One module global made by an import: `import module as name`, or with `attr`,
// `from module import attr as name` (ImportError "cannot import name ..." when
// the module lacks it, as the statement raises).
struct Import {
    const char* name;
    const char* module;
    const char* attr = nullptr;
};
// Sets the globals in the order given, each import done when its turn comes.
void import_globals(py::module_& m, std::initializer_list<Import> imports);

}  // namespace zx

// The modules keep Python objects for the life of the process: one interpreter only.
#ifdef Py_mod_multiple_interpreters
#define ZX_SINGLE_INTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define ZX_SINGLE_INTERPRETER_SLOT
#endif

// Like PYBIND11_MODULE (multi-phase init), but an exception raised while the
// module body runs is restored as it is instead of being wrapped in ImportError.
#define ZX_MODULE(name, variable)                                                   \
    static void zx_init_##name(pybind11::module_&);                                 \
    static int zx_exec_##name(PyObject* pm) {                                       \
        try {                                                                       \
            zx::private_api::ensure_binding_internals();                            \
            auto m = pybind11::reinterpret_borrow<pybind11::module_>(pm);           \
            zx::ModuleBody body(m);                                                 \
            zx_init_##name(m);                                                      \
            body.finish();                                                          \
            return 0;                                                               \
        } catch (pybind11::error_already_set & e) {                                 \
            e.restore();                                                            \
        } catch (const std::exception& e) {                                         \
            PyErr_SetString(PyExc_ImportError, e.what());                           \
        }                                                                           \
        return -1;                                                                  \
    }                                                                               \
    static PyModuleDef_Slot zx_slots_##name[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(&zx_exec_##name)},                    \
        ZX_SINGLE_INTERPRETER_SLOT{0, nullptr}};                                    \
    static PyModuleDef zx_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,   \
                                        nullptr, zx_slots_##name, nullptr, nullptr, \
                                        nullptr};                                   \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                          \
        return PyModuleDef_Init(&zx_def_##name);                                    \
    }                                                                               \
    static void zx_init_##name(pybind11::module_& variable)
