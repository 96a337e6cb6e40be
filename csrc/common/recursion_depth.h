// The interpreter's recursion count of the current thread, so that work handed
// to another thread counts against the caller's recursion limit. These are
// PyThreadState fields: `recursion_*` on CPython 3.11, `py_recursion_*` from
// 3.12 on (checked on 3.11 and the 3.12 headers). Hold the interpreter lock.
#pragma once
#include <Python.h>

namespace zx {

// Levels of recursion this thread's interpreter state counts now.
inline int recursion_depth() {
    PyThreadState* t = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return t->py_recursion_limit - t->py_recursion_remaining;
#else
    return t->recursion_limit - t->recursion_remaining;
#endif
}

// Counts `levels` more levels on this thread while it lives; the next call
// that passes the limit raises RecursionError as usual.
// The thread state is kept, so the count is given back even when the thread
// no longer holds the interpreter.
class CarriedRecursion {
public:
    explicit CarriedRecursion(int levels) : state_(PyThreadState_Get()), levels_(levels) { add(-levels_); }
    ~CarriedRecursion() { add(levels_); }
    CarriedRecursion(const CarriedRecursion&) = delete;
    CarriedRecursion& operator=(const CarriedRecursion&) = delete;

private:
    void add(int remaining) {
#if PY_VERSION_HEX >= 0x030C0000
        state_->py_recursion_remaining += remaining;
#else
        state_->recursion_remaining += remaining;
#endif
    }
    PyThreadState* state_;
    int levels_;
};

}  // namespace zx
