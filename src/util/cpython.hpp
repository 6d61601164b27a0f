// Every reach into the interpreter's internals, in one place: the internal
// frame header, struct fields that are not API, frame evaluation hooks, code
// extras and the private calls. They are right for CPython 3.11 only; each
// accessor says what goes wrong when the layout it reads moves. Code elsewhere
// uses these accessors and never the fields or private names themselves.
#pragma once

#include "util/pybind.hpp"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "util/cpython.hpp reads CPython 3.11's internals; check each accessor here"
#endif

#include <frameobject.h>
// The frame evaluation hook gets the interpreter's own frame records, which
// only the internal header describes.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

#include <cstdint>

namespace orvel::cpython {

// ------------------------------------------------------------ frames

using Frame = _PyInterpreterFrame;
using FrameEval = _PyFrameEvalFunction;

// The code run by the frame. 3.12 keeps it, 3.13 renames it f_executable (and
// may hold a non-code object there): reading it blind would give a wrong type.
inline PyCodeObject* frame_code(const Frame* f) noexcept { return f->f_code; }

// The frame's globals. Moves with the frame record's layout.
inline PyObject* frame_globals(const Frame* f) noexcept { return f->f_globals; }

// The frame that called this one, or null. Moves with the frame record.
inline const Frame* frame_previous(const Frame* f) noexcept { return f->previous; }

// Whether the frame has not yet run an instruction: a generator function's
// first evaluation, which only makes the generator. prev_instr's meaning
// changes in 3.12, so this test would then misjudge generators.
inline bool frame_not_started(const Frame* f) noexcept {
    return _PyInterpreterFrame_LASTI(f) < 0;
}

// The interpreter's own frame evaluation, for a hook to hand frames on to.
// A private entry point; 3.12 keeps its signature, later releases may not.
inline PyObject* eval_frame_default(PyThreadState* ts, Frame* f, int throwflag) {
    return _PyEval_EvalFrameDefault(ts, f, throwflag);
}

// The interpreter's frame evaluation hook. Private API: its type changed in
// 3.9 and may again.
inline FrameEval eval_frame_hook(PyInterpreterState* interp) noexcept {
    return _PyInterpreterState_GetEvalFrameFunc(interp);
}
inline void set_eval_frame_hook(PyInterpreterState* interp, FrameEval hook) noexcept {
    _PyInterpreterState_SetEvalFrameFunc(interp, hook);
}

// ------------------------------------------------------------ code objects

// Flags and qualified name of a code object. Fields of PyCodeObject, whose
// layout changed in 3.11 and again since; co_qualname is new in 3.11.
inline int code_flags(const PyCodeObject* code) noexcept { return code->co_flags; }
inline PyObject* code_qualname(const PyCodeObject* code) noexcept {
    return code->co_qualname;
}

// The per-code-object slots for a tool's own data. Private calls: renamed
// PyUnstable_Code_* in 3.12, and the underscored names go later.
inline Py_ssize_t code_extra_index(freefunc free) noexcept {
    return _PyEval_RequestCodeExtraIndex(free);
}
inline int code_get_extra(PyObject* code, Py_ssize_t index, void** extra) noexcept {
    return _PyCode_GetExtra(code, index, extra);
}
inline int code_set_extra(PyObject* code, Py_ssize_t index, void* extra) noexcept {
    return _PyCode_SetExtra(code, index, extra);
}

// ------------------------------------------------------------ thread states

// The thread state's unique id (never reused, unlike idents and addresses).
// A field of PyThreadState, whose layout is not API.
inline std::uint64_t thread_id(const PyThreadState* ts) noexcept { return ts->id; }

// The OS thread ident the state was made for. Field of PyThreadState.
inline unsigned long thread_ident(const PyThreadState* ts) noexcept {
    return ts->thread_id;
}

// Whether the thread is inside a trace or profile function. 3.12 replaces the
// counter with a flag in `cframe`, so the test would read the wrong field.
inline bool thread_tracing(const PyThreadState* ts) noexcept {
    return ts->tracing != 0;
}

// The profile function set on the thread and its object. Fields of
// PyThreadState; 3.12 moves profiling to the monitoring machinery.
inline Py_tracefunc thread_profile_func(const PyThreadState* ts) noexcept {
    return ts->c_profilefunc;
}
inline PyObject* thread_profile_obj(const PyThreadState* ts) noexcept {
    return ts->c_profileobj;
}

// Sets another thread's profile function (the public call sets only the
// caller's). Private call, kept in 3.12 with this signature.
inline int set_thread_profile(PyThreadState* ts, Py_tracefunc func,
                              PyObject* obj) noexcept {
    return _PyEval_SetProfile(ts, func, obj);
}

// The calling thread's current context object (contextvars), borrowed: what a
// context variable's value belongs to. A field of PyThreadState; there is no
// call that gives it without copying the context.
inline PyObject* current_context() noexcept { return PyThreadState_Get()->context; }

// ------------------------------------------------------------ functions

// The method table entry, bound self and module of a builtin function object.
// Fields of PyCFunctionObject, which is not API.
inline const PyMethodDef* cfunction_def(PyObject* f) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}
inline PyObject* cfunction_self(PyObject* f) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(f)->m_self;
}
inline PyObject* cfunction_module(PyObject* f) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(f)->m_module;
}

// Points a builtin function object's vectorcall slot at `entry`, which the
// interpreter then calls for it. A field of PyCFunctionObject: on a layout
// that moved it, the write would land on another field.
inline void set_cfunction_vectorcall(PyObject* f, vectorcallfunc entry) noexcept {
    reinterpret_cast<PyCFunctionObject*>(f)->vectorcall = entry;
}

// A fastcall method with keywords, as PyMethodDef takes it. The underscored
// name is 3.11's; 3.13 names it PyCFunctionFastWithKeywords.
using FastCallWithKeywords = _PyCFunctionFastWithKeywords;

// ------------------------------------------------------------ objects

// A dict with room for n items without a resize. Private call: may go.
inline PyObject* dict_new_presized(Py_ssize_t n) noexcept {
    return _PyDict_NewPresized(n);
}

// Resizes a bytes object that nothing else refers to yet, in place where the
// allocator can; on failure *obj is freed and null with the error set.
// Private call.
inline int bytes_resize(PyObject** obj, Py_ssize_t size) noexcept {
    return _PyBytes_Resize(obj, size);
}

// Whether the exact int `v` holds at most one digit, and then its sign and
// that digit, read in place. 3.12 moves the sign and size out of ob_size into
// lv_tag, so this would read nonsense there.
inline bool long_one_digit(PyObject* v, bool& negative, std::uint32_t& digit) noexcept {
    const Py_ssize_t ndigits = Py_SIZE(v);
    if (ndigits < -1 || ndigits > 1) {
        return false;
    }
    negative = ndigits < 0;
    digit = ndigits == 0 ? 0 : reinterpret_cast<const PyLongObject*>(v)->ob_digit[0];
    return true;
}

// ------------------------------------------------------------ dict tables

// The head of 3.11's key table (PyDictKeysObject), for reading the entries of
// a combined table in place: PyDict_Next is two calls through the PLT per
// item, about as much as writing a short item costs. Any field added or moved
// (3.12 adds none here, 3.13 does) puts the entries elsewhere, and the reads
// below would walk foreign memory.
struct DictKeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;  // 0: any keys; 1: str keys only; 2: split
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct DictAnyEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
struct DictStrEntry {
    PyObject* key;
    PyObject* value;
};

// The entries of a combined table, which follow the index table of
// 1 << log2_index_bytes bytes; removed entries have no value. `first` is null
// for a split table (an instance dict), which only PyDict_Next reads.
struct DictEntries {
    const void* first = nullptr;
    Py_ssize_t count = 0;
    bool str_keys = false;  // DictStrEntry, else DictAnyEntry
};

inline DictEntries dict_entries(PyObject* d) noexcept {
    const auto* const dict = reinterpret_cast<const PyDictObject*>(d);
    if (dict->ma_values != nullptr) {
        return {};
    }
    const auto* const keys = reinterpret_cast<const DictKeysHead*>(dict->ma_keys);
    return {reinterpret_cast<const char*>(keys) + sizeof(DictKeysHead) +
                (std::size_t{1} << keys->log2_index_bytes),
            keys->nentries, keys->kind != 0};
}

// The key table's block, for a prefetch. ma_keys is a field of PyDictObject.
inline const void* dict_keys_block(PyObject* d) noexcept {
    return reinterpret_cast<const PyDictObject*>(d)->ma_keys;
}

}  // namespace orvel::cpython
