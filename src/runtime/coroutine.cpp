#include "runtime/coroutine.h"

#include <cxxabi.h>
#include <structmember.h>

#include <array>
#include <new>

#include "runtime/blocking.h"
#include "runtime/thread_exit_guard.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/function_origin.h"
#include "runtime/ready_hooks.h"

#if PY_VERSION_HEX >= 0x030D0000
// Exported, but declared in the internal headers since 3.13: the lookup of an attribute call
// without a bound method, as the interpreter's own method calls make it.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif

namespace nuvra {
namespace {

enum State : uint8_t { kCreated, kSuspended, kRunning, kDone };

// Like a Python coroutine it keeps the names of the function that made it (texts, which
// take no part in cycles), not the function itself.
struct CoroutineObject {
  PyObject_HEAD
  Task::Handle handle;
  PyObject* name;      // str, or nullptr for a task awaited inside a native body
  PyObject* qualname;  // str, or nullptr
  const char* file;    // the definition site, for tracebacks
  int line;
  PyObject* function;  // the function whose closure the frame reads (a lambda with captures), or nullptr
  PyObject* weaklist;
  State state;
  bool awaited;  // handed to an await through the am_await slot (the interpreter's await, not __await__)
  bool tracked;  // by the collector, from the first suspension (which alone tracks it)
  // A ready body instead of a frame: it ran at the call, and its outcome waits for the first step.
  bool ready;
  bool ready_failed;     // ready_outcome is the exception it raised
  PyObject* ready_outcome;  // owned while ready
};

PyTypeObject* g_coroutine_type = nullptr;

// Frames are made and freed under the GIL; reusing them keeps an await as cheap as Python's.
// Freed frames are kept on a list per size class, linked through their own first bytes.
// Constant-initialised, so no initialiser or destructor ever runs: frames may still be
// freed during interpreter shutdown.
class FramePool {
 public:
  static constexpr size_t kGranule = 64;
  static constexpr size_t kClasses = 16;
  static constexpr size_t kKeep = 256;

  void* take(size_t size) {
    const size_t c = (size + kGranule - 1) / kGranule;
    if (c >= kClasses) return ::operator new(size);
    SizeClass& k = classes_[c];
    if (Block* b = k.head) {
      k.head = b->next;
      --k.count;
      return b;
    }
    return ::operator new(c * kGranule);
  }
  void give(void* p, size_t size) noexcept {
    const size_t c = (size + kGranule - 1) / kGranule;
    if (c < kClasses && classes_[c].count < kKeep) {
      SizeClass& k = classes_[c];
      k.head = ::new (p) Block{k.head};
      ++k.count;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Block {
    Block* next;
  };
  struct SizeClass {
    Block* head = nullptr;
    size_t count = 0;
  };
  std::array<SizeClass, kClasses> classes_{};
};

constinit FramePool g_frames;

// Coroutine objects come and go once per await. Released ones are kept, untracked and with
// every reference cleared, and initialised again with PyObject_Init: the collector never sees
// one on this list. A coroutine is tracked from its first suspension (see `suspend`).
class ObjectPool {
 public:
  static constexpr size_t kKeep = 64;

  CoroutineObject* take(PyTypeObject* type) {
    if (count_ == 0) return PyObject_GC_New(CoroutineObject, type);
    CoroutineObject* c = kept_[--count_];
    return PyObject_Init(reinterpret_cast<PyObject*>(c), type) != nullptr ? c : nullptr;
  }
  void give(CoroutineObject* c) {
    if (count_ < kKeep) {
      kept_[count_++] = c;
      return;
    }
    PyObject_GC_Del(c);
  }

 private:
  std::array<CoroutineObject*, kKeep> kept_{};
  size_t count_ = 0;
};

constinit ObjectPool g_objects;  // kept objects are never freed: the interpreter may be gone

void release(CoroutineObject* c) { g_objects.give(c); }

void release_ready_outcome(CoroutineObject* c) {
  c->ready = false;
  Py_CLEAR(c->ready_outcome);
}

[[gnu::always_inline]] inline void destroy_frame(CoroutineObject* c) {
  if (c->ready) release_ready_outcome(c);
  if (c->handle) {
    Task::Handle h = std::exchange(c->handle, {});
    h.destroy();
  }
  Py_CLEAR(c->function);  // only once the frame that reads its closure is gone
}

// For texts; leaves a pending error as it was.
const char* qualname_of(CoroutineObject* c) {
  if (c->qualname == nullptr) return "native coroutine";
  PyObject* pending = fetch_exception();
  const char* text = PyUnicode_AsUTF8(c->qualname);
  if (text == nullptr) PyErr_Clear();
  if (pending != nullptr) restore_exception(pending);
  return text != nullptr ? text : "native coroutine";
}

// Until it first waits, a coroutine holds no Python object the collector could see (the
// frame's own locals are opaque to it), so it can be in no cycle the collector could break:
// it is tracked from then on. Most awaits of a native coroutine finish without suspending
// and never pay for tracking.
void suspend(CoroutineObject* c) {
  c->state = kSuspended;
  if (!c->tracked) {
    c->tracked = true;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  }
}

// What a finished body left in its promise: its value (a new reference), or nullptr with what
// escaped it set as the Python error.
PyObject* take_outcome(Task::promise_type& p) {
  if (!p.error) return p.result != nullptr ? std::exchange(p.result, nullptr) : Py_NewRef(Py_None);
  try {
    std::rethrow_exception(std::exchange(p.error, nullptr));
  } catch (...) {
    set_python_error_from_current_exception();
  }
  return nullptr;
}

PySendResult finish(CoroutineObject* c, PyObject** out) {
  c->state = kDone;
  *out = take_outcome(c->handle.promise());
  if (*out == nullptr) add_traceback(qualname_of(c), c->file, c->line);
  destroy_frame(c);
  return *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

void settle(Task::promise_type& p, PySendResult r, PyObject* value) {
  Py_CLEAR(p.pending);
  Py_CLEAR(p.handling);
  if (r == PYGEN_RETURN) {
    p.resume_value = value;
  } else {
    p.resume_error = fetch_exception();
  }
}

// Sets the exception a `while_handling` await names for one step of the awaited iterator.
class HandlingScope {
 public:
  explicit HandlingScope(PyObject* e) : active_(e != nullptr) {
    if (!active_) return;
    saved_ = PyErr_GetHandledException();
    PyErr_SetHandledException(e);
  }
  ~HandlingScope() {
    if (!active_) return;
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  bool active_;
  PyObject* saved_ = nullptr;
};

PySendResult throw_into(PyObject* iterator, PyObject* exc, PyObject** out);
PySendResult drive(CoroutineObject* c, PyObject* value, PyObject* exc, PyObject** out);

// Runs `body` (a step of an awaited iterator, or a native frame's resumption) one level deeper in
// Python's recursion count: a native coroutine awaiting another nests C calls, so endless recursion
// raises RecursionError at the await instead of overflowing the C stack. False, with the error set
// and `body` not run, when the count is spent. A thread ended at interpreter exit is parked inside,
// before anything around the call (a handling scope, the frame) gives back what it holds.
template <class F>
[[gnu::always_inline]] inline bool nested(F&& body) {
  if (Py_EnterRecursiveCall(" while awaiting in a native coroutine")) return false;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  }
  Py_LeaveRecursiveCall();
  return true;
}

// Ends a native coroutine that never ran as a Python coroutine whose frame could not be entered
// ends: with the error, without a "never awaited" warning.
void end_unstarted(CoroutineObject* c) {
  c->state = kDone;
  destroy_frame(c);
}

// One step of the awaited iterator: send `value`, or throw `exc` (borrowed) when it is given.
[[gnu::always_inline]] inline PySendResult step(Task::promise_type& p, PyObject* value, PyObject* exc,
                                                PyObject** out) {
  HandlingScope scope(p.handling);
  PySendResult r = PYGEN_ERROR;
  const bool entered = nested([&] {
    if (exc != nullptr) {
      r = throw_into(p.pending, exc, out);
    } else if (Py_IS_TYPE(p.pending, g_coroutine_type)) {
      r = drive(reinterpret_cast<CoroutineObject*>(p.pending), value, nullptr, out);  // what its am_send does
    } else {
      r = PyIter_Send(p.pending, value, out);
    }
  });
  if (!entered && Py_IS_TYPE(p.pending, g_coroutine_type)) {
    auto* awaited = reinterpret_cast<CoroutineObject*>(p.pending);
    if (awaited->state == kCreated) end_unstarted(awaited);
  }
  return r;
}

// A ready body's outcome: its value, or its error with the definition site.
PySendResult run_ready(CoroutineObject* c, PyObject** out) {
  c->state = kDone;
  c->ready = false;
  PyObject* outcome = std::exchange(c->ready_outcome, nullptr);
  if (c->ready_failed) {
    restore_exception(outcome);
    add_traceback(qualname_of(c), c->file, c->line);
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = outcome;
  return PYGEN_RETURN;
}

// A body stops short of its end only where an await's first step yielded (Awaiter::await_suspend
// takes that step inside the body): the yielded value waits in resume_value.
PySendResult run(CoroutineObject* c, PyObject** out) {
  guard_this_thread();
  if (c->ready) return run_ready(c, out);
  c->state = kRunning;
  c->handle.resume();
  if (c->handle.done()) return finish(c, out);
  suspend(c);
  *out = std::exchange(c->handle.promise().resume_value, nullptr);
  return PYGEN_NEXT;
}

// Throws exc (borrowed) into the awaited iterator.
PySendResult throw_into(PyObject* iterator, PyObject* exc, PyObject** out) {
  static Name throw_name("throw");
  PyObject* method = PyObject_GetAttr(iterator, throw_name.ptr());
  if (method == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
    PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return PYGEN_ERROR;
  }
  PyObject* result = PyObject_CallOneArg(method, exc);
  Py_DECREF(method);
  if (result != nullptr) {
    *out = result;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* stop = fetch_exception();
    PyObject* value = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (value == nullptr) return PYGEN_ERROR;
    *out = value;
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

// One step: send `value`, or throw `exc` (borrowed) when it is given.
PySendResult drive(CoroutineObject* c, PyObject* value, PyObject* exc, PyObject** out) {
  *out = nullptr;
  switch (c->state) {
    case kRunning:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case kDone:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case kCreated:
      if (exc != nullptr) {
        c->state = kDone;
        destroy_frame(c);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
      }
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      return run(c, out);
    case kSuspended:
      break;
  }
  guard_this_thread();
  Task::promise_type& p = c->handle.promise();
  c->state = kRunning;
  PyObject* got = nullptr;
  const PySendResult r = step(p, value, exc, &got);
  if (r == PYGEN_NEXT) {
    suspend(c);
    *out = got;
    return PYGEN_NEXT;
  }
  settle(p, r, got);
  return run(c, out);
}

// Returning a value through tp_iternext, send() or throw() raises StopIteration(value), a new one
// each time: raised through a frame (next(), __next__) it takes a traceback holding that frame and
// its callers, so one kept for reuse would keep them, and the value, alive. The value is the one
// item of its arguments, never unpacked into them (a tuple stays one value).
PyObject* new_stop_iteration(PyObject* value) {  // steals value
  PyObject* args = PyTuple_New(1);
  if (args == nullptr) {
    Py_DECREF(value);
    return nullptr;
  }
  PyTuple_SET_ITEM(args, 0, value);
  // What calling the type does, without a call's generic dispatch.
  auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
  PyObject* stop = type->tp_new(type, args, nullptr);
  if (stop != nullptr && type->tp_init(stop, args, nullptr) < 0) Py_CLEAR(stop);
  Py_DECREF(args);
  return stop;
}

void raise_stop_iteration(PyObject* value) {  // steals value
  PyObject* stop = new_stop_iteration(value);
  if (stop == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(stop);
#else
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
#endif
}

#if PY_VERSION_HEX >= 0x030C0000
// On 3.12 an `await` in Python code takes a native coroutine's value from a StopIteration (its
// SEND ends the step through tp_iternext). When the interpreter awaits a coroutine that nobody
// else holds, it takes the value out of the exception and drops the coroutine in the next
// instruction, so one instance is lent for the finish and given back, emptied, as the coroutine
// goes: it keeps nothing between awaits. An instance someone else still holds then (a tracer) is
// let go and stays theirs. Every other finish raises a new one.
class LentStop {
 public:
  void raise_for(CoroutineObject* c, PyObject* value) {  // steals value
    if (stop_ != nullptr && borrower_ == nullptr && Py_REFCNT(stop_) == 1) {
      auto* e = reinterpret_cast<PyStopIterationObject*>(stop_);
      PyTuple_SET_ITEM(e->args, 0, Py_NewRef(value));  // its idle item is None, which is immortal
      e->value = value;
      borrower_ = c;
      PyErr_SetRaisedException(Py_NewRef(stop_));
      return;
    }
    PyObject* stop = new_stop_iteration(value);
    if (stop == nullptr) return;
    if (stop_ == nullptr) {
      stop_ = Py_NewRef(stop);
      borrower_ = c;
    }
    PyErr_SetRaisedException(stop);
  }

  void give_back(CoroutineObject* c) {
    if (borrower_ != c) return;
    borrower_ = nullptr;
    // Detached while it is emptied: releasing the value may run code that finishes a coroutine.
    PyObject* stop = std::exchange(stop_, nullptr);
    if (Py_REFCNT(stop) != 1 || !empty(stop) || stop_ != nullptr) {
      Py_DECREF(stop);
      return;
    }
    stop_ = stop;
  }

 private:
  // Clears what the finish and its handling left on an instance only this pool holds.
  static bool empty(PyObject* stop) {
    auto* e = reinterpret_cast<PyStopIterationObject*>(stop);
    if (e->args == nullptr || !PyTuple_CheckExact(e->args) || PyTuple_GET_SIZE(e->args) != 1 ||
        Py_REFCNT(e->args) != 1)
      return false;
    PyObject* item = PyTuple_GET_ITEM(e->args, 0);
    PyTuple_SET_ITEM(e->args, 0, Py_NewRef(Py_None));
    e->suppress_context = 0;
    Py_CLEAR(e->value);
    Py_XDECREF(item);
    Py_CLEAR(e->traceback);
    Py_CLEAR(e->context);
    Py_CLEAR(e->cause);
    Py_CLEAR(e->notes);
    Py_CLEAR(e->dict);
    return true;  // nobody else reaches it, so what those releases ran cannot have set anything again
  }

  PyObject* stop_ = nullptr;            // kept for the process; nullptr until the first finish
  CoroutineObject* borrower_ = nullptr;  // the coroutine it is lent to, or nullptr when idle
};

constinit LentStop g_lent_stop;
#endif

PyObject* as_python_result(PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    if (out == Py_None) {
      Py_DECREF(out);
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      raise_stop_iteration(out);
    }
  }
  return nullptr;
}

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return drive(reinterpret_cast<CoroutineObject*>(self), arg, nullptr, result);
}

PyObject* iternext(PyObject* self) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  PyObject* out = nullptr;
  // An await's first step: no value to check, nothing awaited yet.
  const PySendResult r = c->state == kCreated ? run(c, &out) : drive(c, Py_None, nullptr, &out);
  if (r == PYGEN_RETURN) {
    if (out == Py_None) {
      Py_DECREF(out);
      return nullptr;  // the end, with no exception: an await, a for loop and next() read it as None
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (c->awaited && Py_REFCNT(self) == 1) {
      g_lent_stop.raise_for(c, out);
      return nullptr;
    }
#endif
  }
  return as_python_result(r, out);
}

PyObject* send(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  const PySendResult r = drive(reinterpret_cast<CoroutineObject*>(self), arg, nullptr, &out);
  return as_python_result(r, out);
}

PyObject* throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    exc = nargs >= 2 && args[1] != Py_None ? PyObject_CallOneArg(typ, args[1]) : PyObject_CallNoArgs(typ);
    if (exc == nullptr) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (nargs == 3 && args[2] != Py_None) PyException_SetTraceback(exc, args[2]);
  PyObject* out = nullptr;
  const PySendResult r = drive(reinterpret_cast<CoroutineObject*>(self), nullptr, exc, &out);
  Py_DECREF(exc);
  return as_python_result(r, out);
}

PyObject* close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->state == kRunning) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  PyObject* failure = nullptr;  // what the awaited object's close() raised: close's own error, as in Python
  if (c->state == kSuspended) {
    PyObject* pending = c->handle.promise().pending;
    if (pending != nullptr) {
      PyObject* r = PyObject_CallMethod(pending, "close", nullptr);
      if (r == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
          PyErr_Clear();  // the awaited object may have no close
        else
          failure = fetch_exception();  // the body's destructors must not see it pending
      }
      Py_XDECREF(r);
    }
  }
  c->state = kDone;
  destroy_frame(c);  // runs the destructors of the suspended body
  if (failure != nullptr) {
    restore_exception(failure);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* await(PyObject* self) { return Py_NewRef(self); }

// The am_await slot: what the interpreter's await (and async with, async for) asks. Python code
// calling __await__ gets the method above, and a finish it drives raises a StopIteration of its own.
PyObject* await_slot(PyObject* self) {
  reinterpret_cast<CoroutineObject*>(self)->awaited = true;
  return Py_NewRef(self);
}

// The collector sees what the frame keeps in its promise: the awaited iterator, the value
// or error it handed back, the result. The body's own C++ locals are opaque; clearing
// destroys the frame, which drops them as well.
int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  Py_VISIT(Py_TYPE(self));
  if (c->handle) {
    const Task::promise_type& p = c->handle.promise();
    Py_VISIT(p.pending);
    Py_VISIT(p.resume_value);
    Py_VISIT(p.resume_error);
    Py_VISIT(p.result);
    Py_VISIT(p.handling);
  }
  Py_VISIT(c->function);
  if (c->ready) Py_VISIT(c->ready_outcome);
  return 0;
}

int clear(PyObject* self) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->state != kRunning) {
    c->state = kDone;
    destroy_frame(c);
  }
  return 0;
}

void dealloc(PyObject* self) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (std::exchange(c->tracked, false)) PyObject_GC_UnTrack(self);
  if (c->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  if (c->state == kCreated && (c->handle || c->ready)) {
    PyObject* exc = fetch_exception();
    // Reported by its name: handing the dying object itself on would revive it.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited", qualname_of(c)) < 0)
      PyErr_WriteUnraisable(c->qualname);
    if (exc != nullptr) restore_exception(exc);
  }
  if (c->handle || c->ready) {
    PyObject* exc = fetch_exception();  // the body's destructors must not see a pending error
    destroy_frame(c);
    if (exc != nullptr) restore_exception(exc);
  }
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  Py_CLEAR(c->function);
#if PY_VERSION_HEX >= 0x030C0000
  g_lent_stop.give_back(c);
#endif
  PyTypeObject* type = Py_TYPE(self);
  release(c);
  Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->name == nullptr) return PyUnicode_FromString("native_coroutine");
  return Py_NewRef(c->name);
}
PyObject* get_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(qualname_of(reinterpret_cast<CoroutineObject*>(self)));
}
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<CoroutineObject*>(self)->state == kRunning);
}
PyObject* get_await(PyObject* self, void*) {
  auto* c = reinterpret_cast<CoroutineObject*>(self);
  if (c->state != kSuspended || c->handle.promise().pending == nullptr) Py_RETURN_NONE;
  return Py_NewRef(c->handle.promise().pending);
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<native coroutine %s at %p>", qualname_of(reinterpret_cast<CoroutineObject*>(self)),
                              self);
}

PyMethodDef methods[] = {
    {"send", send, METH_O, "Sends a value into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_method)), METH_FASTCALL,
     "Raises an exception at the coroutine's await."},
    {"close", close, METH_NOARGS, "Ends the coroutine, running its destructors."},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await)), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_iter, reinterpret_cast<void*>(await)},
    {Py_tp_iternext, reinterpret_cast<void*>(iternext)},
    {Py_am_await, reinterpret_cast<void*>(await_slot)},
    {Py_am_send, reinterpret_cast<void*>(am_send)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec = {
    "nuvra_core._native.native_coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyObject* awaitable_iterator(PyObject* o) {
  if (PyCoro_CheckExact(o) || Py_IS_TYPE(o, g_coroutine_type)) return Py_NewRef(o);
  unaryfunc getter = Py_TYPE(o)->tp_as_async != nullptr ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
  if (getter == nullptr) {
    if (PyGen_CheckExact(o)) return Py_NewRef(o);  // a @types.coroutine generator
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    return nullptr;
  }
  PyObject* it = getter(o);
  if (it == nullptr) return nullptr;
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

}  // namespace

PyTypeObject* coroutine_type() {
  if (g_coroutine_type == nullptr) {
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    g_coroutine_type = reinterpret_cast<PyTypeObject*>(type);
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
  }
  return g_coroutine_type;
}

namespace {
CoroutineObject* new_coroutine(FunctionObject* fn) {
  auto* c = g_objects.take(g_coroutine_type != nullptr ? g_coroutine_type : coroutine_type());
  if (c == nullptr) return nullptr;
  if (fn != nullptr) {
    const FunctionOrigin o = function_origin(fn);
    c->name = Py_NewRef(o.name);
    c->qualname = Py_NewRef(o.qualname);
    c->file = o.file;
    c->line = o.line;
  } else {
    c->name = c->qualname = nullptr;
    c->file = "<native coroutine>";
    c->line = 0;
  }
  c->function = nullptr;
  c->weaklist = nullptr;
  c->state = kCreated;
  c->awaited = false;
  c->tracked = false;
  c->ready = c->ready_failed = false;
  c->ready_outcome = nullptr;
  return c;  // untracked until it first waits
}
}  // namespace

PyObject* wrap_task(Task&& task, FunctionObject* fn, bool hold_function) {
  CoroutineObject* c = new_coroutine(fn);
  if (c == nullptr) return nullptr;  // the task's frame goes with it
  c->handle = task.release();
  if (hold_function && fn != nullptr) c->function = Py_NewRef(reinterpret_cast<PyObject*>(fn));
  return reinterpret_cast<PyObject*>(c);
}

namespace detail {
PyObject* wrap_ready(FunctionObject* fn, PyObject* result) {
  PyObject* error = result == nullptr ? fetch_exception() : nullptr;
  if (result == nullptr && error == nullptr) {
    PyErr_SetString(PyExc_SystemError, "a ready body failed without an exception");
    error = fetch_exception();
  }
  CoroutineObject* c = new_coroutine(fn);
  if (c == nullptr) {
    Py_XDECREF(result);
    Py_XDECREF(error);
    return nullptr;
  }
  c->handle = {};
  c->ready = true;
  c->ready_failed = result == nullptr;
  c->ready_outcome = result != nullptr ? result : error;
  return reinterpret_cast<PyObject*>(c);
}
}  // namespace detail

namespace {

// Runs a Task body started for an await (await_method) in the awaiting frame: true when it must be
// waited for, as the coroutine object it then becomes, false when its outcome is in `p`.
bool run_started(Task::promise_type& p, FunctionObject* fn, const Started& s) {
  Task::Handle inner = Task::Handle::from_address(s.frame);
  if (!nested([&] { inner.resume(); })) {
    inner.destroy();
    p.resume_error = fetch_exception();
    return false;
  }
  Task::promise_type& q = inner.promise();
  if (inner.done()) {
    p.resume_value = take_outcome(q);
    if (p.resume_value == nullptr) {
      add_function_traceback(fn);
      p.resume_error = fetch_exception();
    }
    inner.destroy();
    return false;
  }
  // Its await yielded: from here on it is a coroutine like any other, suspended there.
  PyObject* yielded = std::exchange(q.resume_value, nullptr);
  CoroutineObject* c = new_coroutine(fn);
  if (c == nullptr) {
    Py_XDECREF(yielded);
    inner.destroy();
    p.resume_error = fetch_exception();
    return false;
  }
  c->handle = inner;
  if (s.hold_function) c->function = Py_NewRef(reinterpret_cast<PyObject*>(fn));
  suspend(c);
  p.pending = reinterpret_cast<PyObject*>(c);
  p.resume_value = yielded;
  return true;
}

}  // namespace

// The first step of an await is taken here, inside the body, so an await that finishes at once
// (most do) goes on without suspending; what a step that yields hands to the event loop is left in
// resume_value for run().
bool Task::Awaiter::await_suspend(Handle h) {
  promise = &h.promise();
  PyObject* out = nullptr;
  if (call != nullptr) {
    // obj.name(*args): a native function found on the type and not shadowed starts right here.
    PyObject* method = nullptr;
    const int unbound = _PyObject_GetMethod(call->slots[0], call->name, &method);
    if (method == nullptr) {
      promise->resume_error = fetch_exception();
      return false;
    }
    py::object held = py::reinterpret_steal<py::object>(method);  // as a call holds its function
    if (unbound == 1 && Py_IS_TYPE(method, function_type())) {
      auto* fn = reinterpret_cast<FunctionObject*>(method);
      Started s;
      const int started = start_function(fn, call->slots, call->nargs, s);
      if (started < 0) {
        promise->resume_error = fetch_exception();
        return false;
      }
      if (started > 0) {
        if (s.frame == nullptr) {  // a ready body's answer
          promise->resume_value = s.value;
          return false;
        }
        return run_started(*promise, fn, s);
      }
    }
    PyObject* made = unbound == 1 ? PyObject_Vectorcall(method, call->slots, call->nargs, nullptr)
                                  : PyObject_Vectorcall(method, call->slots + 1,
                                                        (call->nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (made == nullptr) {
      promise->resume_error = fetch_exception();
      return false;
    }
    awaitable = py::reinterpret_steal<py::object>(made);
  }
  if (Py_IS_TYPE(awaitable.ptr(), g_coroutine_type) && !handling) {
    auto* c = reinterpret_cast<CoroutineObject*>(awaitable.ptr());
    if (c->state == kCreated) {  // a native coroutine not started yet is its own iterator
      PySendResult r = PYGEN_ERROR;
      if (c->ready) {
        r = run_ready(c, &out);  // a plain function's answer: nothing nests
      } else if (!nested([&] { r = run(c, &out); })) {
        end_unstarted(c);
      }
      if (r == PYGEN_NEXT) {
        promise->pending = awaitable.release().ptr();
        promise->resume_value = out;
        return true;
      }
      if (r == PYGEN_RETURN) {
        promise->resume_value = out;
      } else {
        promise->resume_error = fetch_exception();
      }
      awaitable = py::object();
      return false;
    }
  }
  PyObject* it = nullptr;
  try {
    it = awaitable_iterator(awaitable.ptr());  // runs the awaitable's __await__
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  }
  if (it == nullptr) {
    promise->resume_error = fetch_exception();
    return false;  // resume at once; await_resume raises
  }
  promise->pending = it;
  promise->handling = handling.release().ptr();
  awaitable = py::object();  // as in Python, only the iterator is kept while waiting
  const PySendResult r = step(*promise, Py_None, nullptr, &out);
  if (r == PYGEN_NEXT) {
    promise->resume_value = out;
    return true;
  }
  settle(*promise, r, out);
  return false;
}

py::object Task::Awaiter::await_resume() {
  if (promise->resume_error != nullptr) {
    restore_exception(std::exchange(promise->resume_error, nullptr));
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(std::exchange(promise->resume_value, nullptr));
}

Task::Awaiter Task::promise_type::await_transform(Task&& task) {
  PyObject* coro = wrap_task(std::move(task), nullptr);
  if (coro == nullptr) throw py::error_already_set();
  return Awaiter{py::reinterpret_steal<py::object>(coro)};
}

void Task::promise_type::unhandled_exception() noexcept {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();  // kept, it would end the unwind and abort the process
  } catch (...) {
    error = std::current_exception();
  }
}

void* Task::promise_type::operator new(size_t size) { return g_frames.take(size); }
void Task::promise_type::operator delete(void* frame, size_t size) noexcept { g_frames.give(frame, size); }

Task::promise_type::~promise_type() {
  Py_XDECREF(result);
  Py_XDECREF(pending);
  Py_XDECREF(resume_value);
  Py_XDECREF(resume_error);
  Py_XDECREF(handling);
}

}  // namespace nuvra
