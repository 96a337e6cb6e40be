#include "common/signature.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/private_api.h"

namespace zx {

namespace {

using private_api::FastCall;

// One function's parameters as Python sees them: positional-or-keyword names
// (defaults trailing), then optional *args and **kwargs.
struct Signature {
    std::string qualname;            // as Python's messages name the function
    std::vector<py::object> names;   // interned str
    Py_ssize_t required = 0;         // leading names without a default
    bool varargs = false;
    bool varkw = false;
    FastCall entry = nullptr;        // pybind11's own entry

    Py_ssize_t count() const { return static_cast<Py_ssize_t>(names.size()); }
};

// One slot per signed function of this extension, filled at module init and
// read-only afterwards. Each slot has its own C entry (below), so a call finds
// its signature without a lookup.
constexpr size_t kSlots = 256;
std::array<std::unique_ptr<Signature>, kSlots>& slots() {
    static auto* table = new std::array<std::unique_ptr<Signature>, kSlots>();
    return *table;
}
size_t g_used = 0;
// The slot of each qualified name: a module made again (imported a second
// time) has the same functions, which take their old slots.
std::unordered_map<std::string, size_t>& slot_of() {
    static auto* map = new std::unordered_map<std::string, size_t>();
    return *map;
}
// The records signed by the module body being finished (a function bound
// under two names is signed once).
std::unordered_set<PyObject*>& signed_records() {
    static auto* set = new std::unordered_set<PyObject*>();
    return *set;
}

struct StarNames {
    std::string qualname, args, kwargs;
};
std::vector<StarNames>& renamed() {
    static auto* list = new std::vector<StarNames>();
    return *list;
}

// The messages below are the interpreter's own (Python/ceval.c, 3.11 and 3.12),
// raised in its order: keywords first, then the positional count, then what is missing.

void too_many_positional(const Signature& s, Py_ssize_t given) {
    const bool defaults = s.required < s.count();
    std::string takes = defaults ? "from " + std::to_string(s.required) + " to " +
                                       std::to_string(s.count())
                                 : std::to_string(s.count());
    const bool plural = defaults || s.count() != 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
                 s.qualname.c_str(), takes.c_str(), plural ? "s" : "", given,
                 given == 1 ? "was" : "were");
}

void missing_positional(const Signature& s, const std::vector<Py_ssize_t>& missing) {
    std::vector<py::object> names;
    for (Py_ssize_t i : missing) {
        PyObject* r = PyObject_Repr(s.names[i].ptr());
        if (r == nullptr) return;
        names.push_back(py::reinterpret_steal<py::object>(r));
    }
    const size_t n = names.size();
    py::object text;
    if (n == 1) {
        text = names[0];
    } else if (n == 2) {
        text = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("%U and %U", names[0].ptr(), names[1].ptr()));
    } else {
        std::string joined;
        for (size_t i = 0; i + 2 < n; ++i) {
            if (i) joined += ", ";
            joined += py::str(names[i]).cast<std::string>();
        }
        text = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "%s, %U, and %U", joined.c_str(), names[n - 2].ptr(), names[n - 1].ptr()));
    }
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%s() missing %i required positional argument%s: %U",
                 s.qualname.c_str(), static_cast<int>(n), n == 1 ? "" : "s", text.ptr());
}

Py_ssize_t find_name(const Signature& s, PyObject* keyword) {
    for (Py_ssize_t j = 0; j < s.count(); ++j) {
        if (s.names[j].ptr() == keyword) return j;
    }
    for (Py_ssize_t j = 0; j < s.count(); ++j) {
        int eq = PyObject_RichCompareBool(keyword, s.names[j].ptr(), Py_EQ);
        if (eq < 0) return -2;
        if (eq) return j;
    }
    return -1;
}

// False with the TypeError set when the call does not fit the signature.
bool check_call(const Signature& s, Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0 && nargs >= s.required && (nargs <= s.count() || s.varargs)) return true;

    // Which parameters have a value; on the stack for the usual few.
    char small[32] = {};
    std::vector<char> large;
    char* filled = small;
    if (s.count() > 32) {
        large.assign(s.count(), 0);
        filled = large.data();
    }
    for (Py_ssize_t i = 0; i < nargs && i < s.count(); ++i) filled[i] = 1;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", s.qualname.c_str());
            return false;
        }
        Py_ssize_t j = find_name(s, keyword);
        if (j == -2) return false;
        if (j == -1) {
            if (s.varkw) continue;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         s.qualname.c_str(), keyword);
            return false;
        }
        if (filled[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                         s.qualname.c_str(), keyword);
            return false;
        }
        filled[j] = 1;
    }
    if (nargs > s.count() && !s.varargs) {
        too_many_positional(s, nargs);
        return false;
    }
    std::vector<Py_ssize_t> missing;
    for (Py_ssize_t i = 0; i < s.required; ++i) {
        if (!filled[i]) missing.push_back(i);
    }
    if (missing.empty()) return true;
    missing_positional(s, missing);
    return false;
}

template <size_t I>
PyObject* checked_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Signature& s = *slots()[I];
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs >= s.required && (nargs <= s.count() || s.varargs)) {
        return s.entry(self, args, nargsf, kwnames);
    }
    try {
        if (!check_call(s, nargs, kwnames)) return nullptr;
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
    return s.entry(self, args, nargsf, kwnames);
}

template <size_t... I>
constexpr std::array<FastCall, sizeof...(I)> make_entries(std::index_sequence<I...>) {
    return {&checked_entry<I>...};
}
constexpr std::array<FastCall, kSlots> kEntries = make_entries(std::make_index_sequence<kSlots>());

std::string repr_text(py::handle o) { return py::repr(o).cast<std::string>(); }

// `cls` empty for a module function, whose qualified name is its own name.
void sign(py::handle fn, py::handle scope, const std::string& cls, const std::string& attribute) {
    private_api::BoundFunction f;
    if (!private_api::read_bound_function(fn, scope, f)) return;
    const std::string qualname = cls.empty() ? f.name : cls + "." + attribute;
    if (!signed_records().insert(f.record).second) return;  // the same function under a second name
    if (!f.plain) py::pybind11_fail("no Python signature for " + qualname);
    auto known = slot_of().find(qualname);
    if (known == slot_of().end() && g_used == kSlots)
        py::pybind11_fail("more functions than signature slots");

    auto s = std::make_unique<Signature>();
    s->qualname = qualname;
    s->varargs = f.has_args;
    s->varkw = f.has_kwargs;
    std::string star = "args", starstar = "kwargs";
    for (const StarNames& r : renamed()) {
        if (r.qualname == qualname) star = r.args, starstar = r.kwargs;
    }
    std::string text = f.name + "(";
    bool defaults = false;
    for (size_t i = 0; i < f.names.size(); ++i) {
        PyObject* name = PyUnicode_InternFromString(f.names[i].c_str());
        if (name == nullptr) throw py::error_already_set();
        s->names.push_back(py::reinterpret_steal<py::object>(name));
        if (i) text += ", ";
        text += f.names[i];
        if (f.defaults[i]) {
            defaults = true;
            text += "=" + repr_text(f.defaults[i]);
        } else if (defaults) {
            py::pybind11_fail("a parameter without default after one with a default in " + qualname);
        } else {
            ++s->required;
        }
    }
    auto append = [&](const std::string& part) {
        if (text.back() != '(') text += ", ";
        text += part;
    };
    if (f.has_args) append("*" + star);
    if (f.has_kwargs) append("**" + starstar);
    const char* doc = private_api::stored_doc(fn);
    text += ")\n--\n\n";
    if (doc != nullptr) text += doc;
    const size_t slot = known != slot_of().end() ? known->second : g_used++;
    slot_of()[qualname] = slot;
    slots()[slot] = std::move(s);
    slots()[slot]->entry = private_api::replace_entry(fn, text, kEntries[slot]);
}

}  // namespace

void star_names(const char* qualname, const char* args, const char* kwargs) {
    renamed().push_back({qualname, args, kwargs});
}

void sign_module(py::module_ m) {
    signed_records().clear();
    const py::object module_name = m.attr("__name__");
    py::list items(m.attr("__dict__").attr("items")());
    for (py::handle item : items) {
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyType_Check(value.ptr())) {
            py::object owner = py::getattr(value, "__module__", py::none());
            if (!owner.equal(module_name)) continue;
            const std::string cls = py::str(value.attr("__qualname__")).cast<std::string>();
            py::list members(value.attr("__dict__").attr("items")());
            for (py::handle member : members) {
                py::handle name = PyTuple_GET_ITEM(member.ptr(), 0);
                sign(PyTuple_GET_ITEM(member.ptr(), 1), value, cls, py::str(name).cast<std::string>());
            }
        } else {
            sign(value, m, "", "");
            // A wrapper made in Python around a bound function (functools.wraps,
            // as torch.no_grad() makes one) reaches the function with the caller's arguments.
            if (PyFunction_Check(value.ptr())) {
                py::object wrapped = py::getattr(value, "__wrapped__", py::none());
                if (!wrapped.is_none()) sign(wrapped, m, "", "");
            }
        }
    }
}

}  // namespace zx
