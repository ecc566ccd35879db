// The Python module's C part: a context of libchunkwarden (chunkwarden.h)
// as a Python object, and one call that checks a file with it.  The check
// runs with the GIL released and with no Python object on its frames: the
// bytes it reads are held by a buffer taken before, its result is turned
// into Python objects after.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <cstring>

#include "chunkwarden.h"

namespace {

// PyType_GenericNew hands out zeroed memory, so both pointers are null until context_init sets
// them.
struct context_object {
  PyObject_HEAD
  cw_context *context;
  // One check at a time on a context: a Checker shared by threads waits
  // here, with the GIL released.
  PyThread_type_lock lock;
};

// The option `key` of the dict as an int (0 when absent).
bool int_option(PyObject *options, const char *key, int *out) {
  PyObject *value = PyDict_GetItemString(options, key); // borrowed
  *out = 0;
  if (value == nullptr) return true;
  const long v = PyLong_AsLong(value);
  // -1 is also a legal value, so only a pending exception tells a failed conversion from an option
  // of -1.
  if (v == -1 && PyErr_Occurred()) return false;
  *out = int(v);
  return true;
}

// A list of chunk type names, kept as bytes objects in `keep` (a list the
// caller owns) while the context is opened.
bool type_option(PyObject *options, const char *key, PyObject *keep, const char **names,
                 size_t *count) {
  PyObject *value = PyDict_GetItemString(options, key);
  *count = 0;
  if (value == nullptr) return true;
  // Gives back a list or tuple as it is and copies any other iterable into a list; the items read
  // from it below are borrowed.
  PyObject *seq = PySequence_Fast(value, "chunk types must be a sequence of str");
  if (seq == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  // 64 is the size of the strip_types and keep_types arrays in context_init; the two must change
  // together.
  if (n > 64) {
    Py_DECREF(seq);
    PyErr_Format(PyExc_ValueError, "%s: at most 64 chunk types", key);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Fails with an exception set for an item that is not a str or has a character outside ASCII.
    PyObject *encoded = PyUnicode_AsASCIIString(PySequence_Fast_GET_ITEM(seq, i));
    if (encoded == nullptr || PyList_Append(keep, encoded) != 0) {
      Py_XDECREF(encoded);
      Py_DECREF(seq);
      return false;
    }
    // The pointer leads into the bytes object itself, so it is good only while keep lives.
    names[i] = PyBytes_AS_STRING(encoded);
    Py_DECREF(encoded); // the list holds it
  }
  *count = size_t(n);
  Py_DECREF(seq);
  return true;
}

// Builds the cw_options from the dict, opens the context and then makes its lock. The option
// structure borrows pointers from keep, backup_bytes and the two local arrays, so these have to
// outlast the cw_open call. Returns -1 with an exception set on failure, as tp_init requires.
int context_init(PyObject *self_object, PyObject *args, PyObject *) {
  context_object *self = reinterpret_cast<context_object *>(self_object);
  PyObject *options = nullptr;
  if (!PyArg_ParseTuple(args, "O!", &PyDict_Type, &options)) return -1;
  cw_options o;
  cw_options_init(&o);
  const char *strip_types[64];
  const char *keep_types[64];
  PyObject *keep = PyList_New(0);
  if (keep == nullptr) return -1;
  // The chain stops at the first failure, so no further Python call runs with that exception
  // pending.
  bool ok = int_option(options, "errors", &o.errors) && int_option(options, "strip", &o.strip) &&
            int_option(options, "optimize", &o.optimize) &&
            int_option(options, "correct", &o.correct) &&
            int_option(options, "salvage", &o.salvage) && int_option(options, "list", &o.list) &&
            int_option(options, "concurrent", &o.concurrent) &&
            int_option(options, "text", &o.text) &&
            int_option(options, "no_clobber", &o.no_clobber) &&
            int_option(options, "make_dirs", &o.make_dirs) &&
            int_option(options, "keep_partial", &o.keep_partial) &&
            int_option(options, "preserve", &o.preserve) &&
            type_option(options, "strip_types", keep, strip_types, &o.strip_type_count) &&
            type_option(options, "keep_types", keep, keep_types, &o.keep_type_count);
  // int_option writes an int while o.max is a uint32_t, hence the detour over a local.
  int max = 0;
  ok = ok && int_option(options, "max", &max);
  o.max = uint32_t(max);
  o.strip_types = strip_types;
  o.keep_types = keep_types;
  PyObject *backup = PyDict_GetItemString(options, "backup");
  PyObject *backup_bytes = nullptr;
  // None means the same as an absent key: o.backup stays as cw_options_init left it.
  if (ok && backup != nullptr && backup != Py_None) {
    ok = PyUnicode_FSConverter(backup, &backup_bytes) != 0;
    if (ok) o.backup = PyBytes_AS_STRING(backup_bytes);
  }
  if (ok) {
    self->context = cw_open(&o);
    if (self->context == nullptr) {
      // cw_open sets no Python exception itself, so one has to be raised here.
      PyErr_SetString(PyExc_ValueError, "options not valid");
      ok = false;
    }
  }
  // Only now may the strings go, since cw_open has read the options that point into them.
  Py_XDECREF(backup_bytes);
  Py_DECREF(keep);
  if (!ok) return -1;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void context_dealloc(PyObject *self_object) {
  context_object *self = reinterpret_cast<context_object *>(self_object);
  cw_close(self->context);
  // The lock is null when context_init failed before allocating it or never ran.
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  // The type is fetched before the object is freed, because the object's memory can't be read
  // afterwards.
  PyTypeObject *type = Py_TYPE(self_object);
  freefunc free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self_object);
  Py_DECREF(type); // a heap type: each instance holds a reference to it
}

// Makes a list of str from the cw_json members embedded in an array of larger records. first
// points at the member in record 0, and stride is the size of the whole record, so at + i * stride
// lands on the same member of record i.
PyObject *json_list(const cw_json *first, size_t count, size_t stride) {
  PyObject *list = PyList_New(Py_ssize_t(count));
  if (list == nullptr) return nullptr;
  const char *at = reinterpret_cast<const char *>(first);
  for (size_t i = 0; i < count; ++i) {
    const cw_json *j = reinterpret_cast<const cw_json *>(at + i * stride);
    PyObject *text = PyUnicode_DecodeUTF8(j->text, Py_ssize_t(j->length), "strict");
    if (text == nullptr) {
      // The slots not yet filled are null, which the list's deallocation copes with.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to text, so there is no Py_DECREF for it here.
    PyList_SET_ITEM(list, Py_ssize_t(i), text);
  }
  return list;
}

// present keeps an empty result (b"") apart from no result (None). The bytes are copied, so the
// object outlives the cw_result.
PyObject *bytes_or_none(const void *bytes, size_t size, bool present) {
  if (!present) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(static_cast<const char *>(bytes), Py_ssize_t(size));
}

// The result as a tuple: (status, file record, streams, errors, repairs,
// chunks, salvage, output, lines, messages, incomplete), each record as
// its JSON text.
PyObject *result_tuple(const cw_result *r) {
  const cw_json *none = nullptr;
  // Each N hands its reference over to the tuple, and a null from a helper makes the whole call
  // fail with the helper's exception. The file record comes as a list of one text, like the other
  // lists. The counts are tested first so that element 0 of an empty array is not touched.
  return Py_BuildValue(
      "(iNNNNNNNNNi)", r->status, json_list(&r->file.json, 1, sizeof(cw_file_record)),
      r->stream_count > 0 ? json_list(&r->streams[0].json, r->stream_count, sizeof(cw_stream))
                          : json_list(none, 0, 0),
      r->error_count > 0 ? json_list(&r->errors[0].json, r->error_count, sizeof(cw_error))
                         : json_list(none, 0, 0),
      r->repair_count > 0 ? json_list(&r->repairs[0].json, r->repair_count, sizeof(cw_repair))
                          : json_list(none, 0, 0),
      r->chunk_count > 0 ? json_list(&r->chunks[0].json, r->chunk_count, sizeof(cw_record))
                         : json_list(none, 0, 0),
      r->salvage_count > 0 ? json_list(&r->salvage[0].json, r->salvage_count, sizeof(cw_record))
                           : json_list(none, 0, 0),
      bytes_or_none(r->output, r->output_size, r->output_written != 0),
      bytes_or_none(r->lines, r->lines_size, r->lines != nullptr),
      bytes_or_none(r->messages, r->messages_size, r->messages != nullptr), r->incomplete);
}

// run(source_kind, source, name, target_kind, target): source is a bytes-
// like object (memory), an int (a descriptor) or a path; name null or a
// path; target None, an int or a path.
PyObject *context_run(PyObject *self_object, PyObject *args) {
  // Converts the arguments with the GIL held, runs the check without it, then builds the tuple.
  // Failures set ok to false instead of returning, so that the clean-up at the end runs on each
  // path after the argument parsing.
  context_object *self = reinterpret_cast<context_object *>(self_object);
  int source_kind = 0, target_kind = 0;
  PyObject *source = nullptr, *name = nullptr, *target = nullptr;
  if (!PyArg_ParseTuple(args, "iOOiO", &source_kind, &source, &name, &target_kind, &target))
    return nullptr;
  cw_source s;
  memset(&s, 0, sizeof s);
  s.kind = static_cast<cw_source_kind>(source_kind);
  // Zero would be a real descriptor (standard input), so the cleared field is set to -1.
  s.fd = -1;
  cw_target t;
  memset(&t, 0, sizeof t);
  t.kind = static_cast<cw_target_kind>(target_kind);
  t.fd = -1;
  Py_buffer data;
  bool have_data = false;
  PyObject *path_bytes = nullptr, *name_bytes = nullptr, *target_bytes = nullptr;
  PyObject *out = nullptr;
  bool ok = true;
  if (s.kind == CW_FROM_MEMORY) {
    // While the buffer is held, an object such as a bytearray refuses to be resized, so data.buf
    // stays valid when other threads run.
    ok = PyObject_GetBuffer(source, &data, PyBUF_SIMPLE) == 0;
    have_data = ok;
    if (ok) {
      s.data = data.buf;
      s.size = size_t(data.len);
    }
  } else if (s.kind == CW_FROM_FD) {
    // Takes an int or an object with a fileno() method, and gives -1 with an exception set
    // otherwise.
    s.fd = PyObject_AsFileDescriptor(source);
    ok = s.fd >= 0;
  } else {
    // Accepts str, bytes and path-like objects; s.path points into path_bytes, which is kept until
    // after the run.
    ok = PyUnicode_FSConverter(source, &path_bytes) != 0;
    if (ok) s.path = PyBytes_AS_STRING(path_bytes);
  }
  if (ok && name != Py_None) {
    ok = PyUnicode_FSConverter(name, &name_bytes) != 0;
    if (ok) s.name = PyBytes_AS_STRING(name_bytes);
  }
  // Only these two kinds use the target argument; for the others it is ignored.
  if (ok && t.kind == CW_TO_FD) {
    t.fd = PyObject_AsFileDescriptor(target);
    ok = t.fd >= 0;
  } else if (ok && t.kind == CW_TO_PATH) {
    ok = PyUnicode_FSConverter(target, &target_bytes) != 0;
    if (ok) t.path = PyBytes_AS_STRING(target_bytes);
  }
  if (ok) {
    cw_result *r = nullptr;
    int rc;
    // The GIL is released before waiting for the lock: a long check on a shared context would
    // otherwise stall all Python threads. No Python API that needs the GIL may be called before
    // Py_END_ALLOW_THREADS.
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    rc = cw_run(self->context, &s, t.kind == CW_TO_NONE ? nullptr : &t, &r);
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
    if (rc == CW_ENOMEM) {
      PyErr_NoMemory();
    } else if (rc != CW_OK) {
      PyErr_SetString(PyExc_ValueError, "these arguments do not name a file to check");
    } else {
      // The texts and bytes are copied into Python objects first, then the result is freed, even
      // when building the tuple failed.
      out = result_tuple(r);
      cw_result_free(r);
    }
  }
  // data is filled only after a successful PyObject_GetBuffer, so the flag guards the release.
  if (have_data) PyBuffer_Release(&data);
  Py_XDECREF(path_bytes);
  Py_XDECREF(name_bytes);
  Py_XDECREF(target_bytes);
  return out;
}

// The entry of nulls ends the table; a new method goes before it.
PyMethodDef context_methods[] = {
    {"run", context_run, METH_VARARGS, "Checks one file; the result as a tuple."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot context_slots[] = {
    {Py_tp_doc, const_cast<char *>("A context of libchunkwarden: the options of its checks.")},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void *>(context_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_methods, context_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type can't be subclassed from Python. The basic size has to be
// that of context_object, since instances are allocated by it.
PyType_Spec context_type_def = {"chunkwarden._chunkwarden.Context", sizeof(context_object), 0,
                            Py_TPFLAGS_DEFAULT, context_slots};

PyObject *version(PyObject *, PyObject *) { return PyUnicode_FromString(cw_version()); }

PyMethodDef module_methods[] = {
    {"version", version, METH_NOARGS, "The library's version."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps no state of its own per interpreter.
PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_chunkwarden", "libchunkwarden's contexts.", -1, module_methods,
    nullptr, nullptr, nullptr, nullptr,
};

} // namespace

// The module's entry point, which the interpreter looks up by its name.
PyMODINIT_FUNC PyInit__chunkwarden(void);
// Creates the module, adds the Context type and then the constants for the kinds that run() takes.
// A failure drops the module and returns null with the exception set.
PyMODINIT_FUNC PyInit__chunkwarden(void) {
  PyObject *m = PyModule_Create(&module);
  if (m == nullptr) return nullptr;
  PyObject *type = PyType_FromSpec(&context_type_def);
  // PyModule_AddObject takes over the reference only when it succeeds, so on failure it is dropped
  // here; type may also be null.
  if (type == nullptr || PyModule_AddObject(m, "Context", type) < 0) {
    Py_XDECREF(type);
    Py_DECREF(m);
    return nullptr;
  }
  // The values come from the library's enums, so Python callers pass numbers that context_run can
  // cast straight back.
  const struct {
    const char *name;
    int value;
  } constants[] = {
      {"FROM_MEMORY", CW_FROM_MEMORY}, {"FROM_FD", CW_FROM_FD}, {"FROM_PATH", CW_FROM_PATH},
      {"TO_NONE", CW_TO_NONE}, {"TO_MEMORY", CW_TO_MEMORY}, {"TO_FD", CW_TO_FD},
      {"TO_PATH", CW_TO_PATH}, {"TO_IN_PLACE", CW_TO_IN_PLACE},
  };
  for (const auto &c : constants)
    if (PyModule_AddIntConstant(m, c.name, c.value) < 0) {
      Py_DECREF(m);
      return nullptr;
    }
  return m;
}
