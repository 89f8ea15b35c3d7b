// vm_listing._native: the Python module's C extension over the library's
// public C interface (vm_listing.h), linked with the library itself.
//
// What Python needs of the headers comes from them here, not from copies:
// the sizes, the scan's defaults and results, the record's field offsets
// and the operation table. Long calls (listing, scanning, assembling) run
// without the GIL; a check written in Python takes it for each call.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <sys/mman.h>

#include <vm_listing/operation_table.h>
#include <vm_listing/vm_instruction.h>
#include <vm_listing/vm_listing.h>

#include "x86/x86_check.h"  // the sonames the library loads Zydis by

#ifndef Py_SET_REFCNT  // before 3.9
// Before 3.9 Py_REFCNT expands to the field itself, so it can be assigned to; this fallback rests
// on that and gives PyInit__native one spelling for both cases.
#define Py_SET_REFCNT(object, count) (Py_REFCNT(object) = (count))
#endif

namespace {

bool x86_available() {
    return vm_listing_x86_check_available() != 0;
}

constexpr std::size_t record_size = VM_LISTING_RECORD_SIZE;
// The C interface's macro and the C++ header's constant come from different headers. Everything
// below copies record_size bytes into or out of a vm_instruction, so the build stops here if the
// two sizes ever part.
static_assert(record_size == vm_instruction_size);

// ---- buffers ----------------------------------------------------------------

// The bytes of a bytes-like object, held until PyBuffer_Release: in place
// when they are contiguous, else a copy of them in order. TypeError in the
// module's words for what is not bytes-like.
int get_bytes(PyObject* object, Py_buffer* view, const char* what) {
    // PyBUF_SIMPLE asks for one contiguous run of bytes. An exporter that has the bytes but not in
    // one run answers with BufferError, which the code below tells apart from an object that
    // exports no buffer at all.
    if (PyObject_GetBuffer(object, view, PyBUF_SIMPLE) == 0) {
        return 0;
    }
    // Only a TypeError is reworded, with the caller's name for the argument. Any other error, such
    // as MemoryError, goes up as it was raised.
    if (!PyErr_ExceptionMatches(PyExc_BufferError)) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not %.200s", what,
                         Py_TYPE(object)->tp_name);
        }
        return -1;
    }
    // The copy takes the logical order: memoryview(b"abcdef")[::2] is refused above, and tobytes()
    // gives b"ace". The refusal has to be cleared first, since Python calls must not be made with
    // an exception pending.
    PyErr_Clear();  // not contiguous: its bytes in order
    PyObject* memory = PyMemoryView_FromObject(object);
    if (memory == nullptr) {
        return -1;
    }
    PyObject* copy = PyObject_CallMethod(memory, "tobytes", nullptr);
    Py_DECREF(memory);
    if (copy == nullptr) {
        return -1;
    }
    int status = PyObject_GetBuffer(copy, view, PyBUF_SIMPLE);
    Py_DECREF(copy);  // the view holds it
    return status;
}

// Releases the buffer whatever way the block is left.
struct held_buffer {
    // `view` is meaningful only while `held` is true. get() must be called at most once between
    // releases, because a second call would overwrite a view that still needs its
    // PyBuffer_Release.
    Py_buffer view{};
    bool held = false;
    int get(PyObject* object, const char* what) {
        held = get_bytes(object, &view, what) == 0;
        return held ? 0 : -1;
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(view.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view.len); }
    void release() {
        if (held) {
            // Cleared before the release, so that an explicit release() followed by the destructor
            // gives the buffer back once. PyBuffer_Release drops a Python reference, so the GIL
            // must be held wherever a held_buffer ends; the callers declare theirs outside the
            // without_gil block for that reason.
            held = false;
            PyBuffer_Release(&view);
        }
    }
    ~held_buffer() { release(); }
};

// The GIL let go for a block: the library's long calls touch no Python object.
struct without_gil {
    // Letting go happens in this initializer and taking back in the destructor, so the enclosing
    // braces are exactly the stretch without the GIL. Return values and error checks that need
    // Python belong after the closing brace.
    PyThreadState* state = PyEval_SaveThread();
    without_gil() = default;
    // A copy would restore the same thread state twice, so copying is ruled out.
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;
    ~without_gil() { PyEval_RestoreThread(state); }
};

// Makes a str of one byte a character, its largest code point declared as 127, and copies the text
// straight into its storage. The caller must pass pure ASCII: nothing here checks it, and a str
// holding larger bytes than it declares would break Python's own rules.
PyObject* ascii_string(const char* text, std::size_t length) {
    PyObject* string = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    // For a length of 0 PyUnicode_New returns the shared empty str, which must not be written to.
    if (string != nullptr && length) {
        std::memcpy(PyUnicode_DATA(string), text, length);
    }
    return string;
}

// ---- Record -----------------------------------------------------------------

struct record_object {
    PyObject ob_base;  // PyObject_HEAD
    unsigned long long offset;
    PyObject* text;  // NULL until read, unless given
    // Decoded once by make_record, so that reading a field needs no further work on the bytes.
    // They must keep agreeing with `image`, and no code changes either after creation.
    std::uint32_t value1, value2, extra;
    vm_instruction image;
};

PyTypeObject record_type{};  // filled in by PyInit__native
// Filled by PyInit__native and held for as long as the process runs. Its order is that of
// field_name, which serves as the index here and as the closure of the getters.
PyObject* interned[7];       // the names of the fields, for getattr

enum field_name { f_kind, f_opcode, f_reg1, f_value1, f_reg2, f_value2, f_extra };

// Every Record is made here, from Python's constructor as well as from the iterator. PyObject_New
// runs no C++ constructors, so each member has to be set by hand; `text` must be NULL before
// anything can drop the object, since record_dealloc looks at it. `image` must point at
// record_size readable bytes, which are copied, so the record does not depend on the buffer it
// came from.
record_object* make_record(unsigned long long offset, const unsigned char* image) {
    auto* r = PyObject_New(record_object, &record_type);
    if (r == nullptr) {
        return nullptr;
    }
    r->offset = offset;
    r->text = nullptr;
    std::memcpy(&r->image, image, record_size);
    r->value1 = vm_value1(r->image);
    r->value2 = vm_value2(r->image);
    r->extra = vm_load_le32(r->image.extra);
    return r;
}

void record_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<record_object*>(self)->text);
    PyObject_Free(self);
}

// Lists the record on the first read and keeps the str, so later reads return the same object. The
// caller gets a reference of its own, and the record keeps one too. An operation without text
// gives a length of 0 and caches an empty str, which is not NULL and so is not formatted again.
PyObject* record_text(PyObject* self, void*) {
    auto* r = reinterpret_cast<record_object*>(self);
    if (r->text == nullptr) {
        char line[VM_LISTING_LINE_SIZE];
        std::size_t n = vm_listing_format(&r->image, line, sizeof line);
        r->text = ascii_string(line, n);
        if (r->text == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(r->text);
    return r->text;
}

// Either mark is enough: the kind byte or the operation number. record_x86_code depends on the
// same test.
bool record_is_native(const record_object* r) {
    return r->image.kind == vm_kind_native || r->image.opcode == vm_opcode_native;
}

// The fields by name before anything else: a read costs a few compares of
// interned names, no descriptor lookup.
PyObject* record_getattro(PyObject* self, PyObject* name) {
    // These are pointer comparisons, not string comparisons, so they catch names that Python has
    // interned, as it does for attribute names in source code. An equal name that is another str
    // object matches none of them and falls through to the generic lookup, which finds the getter
    // in record_getset and comes back here with the interned name.
    auto* r = reinterpret_cast<record_object*>(self);
    if (name == interned[f_opcode]) {
        return PyLong_FromLong(r->image.opcode);
    }
    if (name == interned[f_kind]) {
        return PyLong_FromLong(r->image.kind);
    }
    if (name == interned[f_reg1]) {
        return PyLong_FromLong(r->image.reg1);
    }
    if (name == interned[f_value1]) {
        return PyLong_FromUnsignedLong(r->value1);
    }
    if (name == interned[f_reg2]) {
        return PyLong_FromLong(r->image.reg2);
    }
    if (name == interned[f_value2]) {
        return PyLong_FromUnsignedLong(r->value2);
    }
    if (name == interned[f_extra]) {
        return PyLong_FromUnsignedLong(r->extra);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* record_offset(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<record_object*>(self)->offset);
}

PyObject* record_image(PyObject* self, void*) {
    auto* r = reinterpret_cast<record_object*>(self);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&r->image), record_size);
}

PyObject* record_native(PyObject* self, void*) {
    return PyBool_FromLong(record_is_native(reinterpret_cast<record_object*>(self)));
}

PyObject* record_x86_code(PyObject* self, void*) {
    auto* r = reinterpret_cast<record_object*>(self);
    std::size_t count = 0;
    // value1 is a count of bytes that reads as signed, so from 0x80000000 up it stands for a
    // negative number and gives none. Otherwise it is capped by the room in the record: a value1
    // of 5 gives 5 bytes, 40 gives 16, and 0xffffffff gives 0.
    if (record_is_native(r) && r->value1 < 0x80000000u) {
        count = r->value1 < vm_x86_code_capacity ? r->value1 : vm_x86_code_capacity;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r->image.x86_code),
                                     static_cast<Py_ssize_t>(count));
}

// Readable by name through getattro; here for dir(), help() and the stubs.
PyObject* record_field(PyObject* self, void* which) {
    // `which` is a field_name carried in the closure pointer. Passing the interned name on makes
    // record_getattro match at once, so this does not loop back through the generic lookup.
    return record_getattro(self, interned[reinterpret_cast<std::intptr_t>(which)]);
}

// Builds one read-only entry of the table below: the setter is null, and the field's number is
// stored in the closure as an integer cast to a pointer, not as an address. f_kind is 0 and so
// becomes a null closure, which is fine because nobody dereferences it.
PyGetSetDef field(const char* name, const char* doc, field_name which) {
    return {name, record_field, nullptr, doc,
            reinterpret_cast<void*>(static_cast<std::intptr_t>(which))};
}

PyGetSetDef record_getset[] = {
    {"offset", record_offset, nullptr, "The record's byte offset.", nullptr},
    {"text", record_text, nullptr,
     "The listing's text, line end included; \"\" for an operation without text.", nullptr},
    {"image", record_image, nullptr, "The record's 32 bytes.", nullptr},
    {"is_native", record_native, nullptr,
     "Whether the record is native code (kind 4, or operation 13).", nullptr},
    {"x86_code", record_x86_code, nullptr,
     "The code bytes that the listing shows: value1 of them, at most 16 (none for a count "
     "of 0 or less, or for a record that is no native code).",
     nullptr},
    field("kind", "The kind byte (4: native code).", f_kind),
    field("opcode", "The operation number.", f_opcode),
    field("reg1", "The first operand's register index.", f_reg1),
    field("value1", "The first operand's value (native code: the count of code bytes).", f_value1),
    field("reg2", "The second operand's register index.", f_reg2),
    field("value2", "The second operand's value.", f_value2),
    field("extra", "The last four bytes, which the listing never reads.", f_extra),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An int of 0 to 2**32 - 1, for PyArg_ParseTuple's O&.
int to_uint32(PyObject* object, void* out) {
    // A converter for O& returns 1 for success and 0 with an exception set. The error value of
    // this call is also a possible result, so the check that follows asks for a pending exception
    // instead of comparing. Negative ints already fail here with OverflowError; 2**32 and above
    // are caught by the range test after it.
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (PyErr_Occurred()) {
        return 0;
    }
    if (value > 0xffffffffu) {
        PyErr_SetString(PyExc_OverflowError, "a 32-bit field takes 0 to 2**32 - 1");
        return 0;
    }
    *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(value);
    return 1;
}

// A record of its fields, in the record's order: x86_code (up to 16 bytes,
// the rest zeros), kind, opcode, reg1, value1, reg2, value2, extra.
PyObject* record_of_fields(unsigned long long offset, PyObject* fields, PyObject* text) {
    // Holds a buffer from the moment the parse succeeds until PyBuffer_Release. When a later item
    // of the tuple fails to convert, PyArg_ParseTuple gives the buffer back itself, so the early
    // return must not release it again.
    Py_buffer code;
    unsigned char kind, opcode, reg1, reg2;
    std::uint32_t value1, value2, extra;
    if (!PyArg_ParseTuple(fields, "y*bbbO&bO&O&:Record", &code, &kind, &opcode, &reg1, to_uint32,
                          &value1, &reg2, to_uint32, &value2, to_uint32, &extra)) {
        return nullptr;
    }
    // Zeroed first, so that code shorter than the array leaves zeros behind it. Three bytes of
    // code give those three and then 13 zeros; of 20 bytes only the first 16 are taken, without an
    // error.
    vm_instruction image{};
    std::memcpy(image.x86_code, code.buf,
                static_cast<std::size_t>(code.len) < sizeof image.x86_code
                    ? static_cast<std::size_t>(code.len)
                    : sizeof image.x86_code);
    PyBuffer_Release(&code);
    image.kind = kind;
    image.opcode = opcode;
    image.reg1 = reg1;
    // The values go in as little-endian bytes, whatever the machine's own order, and make_record
    // reads them back the same way. A record made from fields therefore has the same image as one
    // made from the equivalent 32 bytes.
    vm_store_le32(image.value1, value1);
    image.reg2 = reg2;
    vm_store_le32(image.value2, value2);
    vm_store_le32(image.extra, extra);
    record_object* r = make_record(offset, reinterpret_cast<const unsigned char*>(&image));
    // A text that is given fills the cache that record_text would otherwise fill, so it is shown
    // as it stands and is not compared with what the library would list. None leaves the cache
    // empty.
    if (r != nullptr && text != Py_None) {
        Py_INCREF(text);
        r->text = text;
    }
    return reinterpret_cast<PyObject*>(r);
}

// Takes the record either as a tuple of its fields or as a bytes-like object of exactly
// record_size bytes. The type argument can be ignored because record_type lacks
// Py_TPFLAGS_BASETYPE: Python cannot subclass it, so make_record's fixed type is the right one.
PyObject* record_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"offset", "image", "text", nullptr};
    unsigned long long offset = 0;
    PyObject* image = nullptr;
    PyObject* text = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KO|O:Record", const_cast<char**>(names),
                                     &offset, &image, &text)) {
        return nullptr;
    }
    if (text != Py_None && !PyUnicode_Check(text)) {
        return PyErr_Format(PyExc_TypeError, "text must be a str or None, not %.200s",
                            Py_TYPE(text)->tp_name);
    }
    // This has to come before the buffer is asked for, because a tuple is not bytes-like and would
    // be refused there with a TypeError.
    if (PyTuple_Check(image)) {
        return record_of_fields(offset, image, text);
    }
    held_buffer bytes;
    if (bytes.get(image, "a record") < 0) {
        return nullptr;
    }
    if (bytes.size() != record_size) {
        return PyErr_Format(PyExc_ValueError, "a record is %zu bytes, not %zd", record_size,
                            bytes.view.len);
    }
    record_object* r = make_record(offset, bytes.data());
    if (r != nullptr && text != Py_None) {
        Py_INCREF(text);
        r->text = text;
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* record_repr(PyObject* self) {
    auto* r = reinterpret_cast<record_object*>(self);
    PyObject* text = record_text(self, nullptr);
    if (text == nullptr) {
        return nullptr;
    }
    // The listing's text includes its line end, which would otherwise show up inside the angle
    // brackets. An empty result means an operation without text and picks the second form below.
    PyObject* shown = PyObject_CallMethod(text, "rstrip", nullptr);
    Py_DECREF(text);
    if (shown == nullptr) {
        return nullptr;
    }
    // 32 bytes are ample: "0x", at most 16 hex digits for a 64-bit offset, and the NUL come to 19.
    char at[32];  // PyUnicode_FromFormat has no %llx
    std::snprintf(at, sizeof at, "0x%llx", r->offset);
    PyObject* repr = PyUnicode_GET_LENGTH(shown)
                         ? PyUnicode_FromFormat("<Record at %s: %U>", at, shown)
                         : PyUnicode_FromFormat("<Record at %s: (no text)>", at);
    Py_DECREF(shown);
    return repr;
}

// Equal when offset, bytes and text are.
PyObject* record_richcompare(PyObject* a, PyObject* b, int op) {
    // Only equality is defined, and only between two records. For anything else NotImplemented
    // lets Python try the other operand or fall back to its own rule, so comparing a record with a
    // number is False and not an error.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &record_type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    auto* x = reinterpret_cast<record_object*>(a);
    auto* y = reinterpret_cast<record_object*>(b);
    int equal = x->offset == y->offset && std::memcmp(&x->image, &y->image, record_size) == 0;
    // When neither text is cached, both would be listed from equal bytes, so formatting them could
    // not change the answer and is skipped. As soon as one record has a text it may have been
    // given by hand, so both are fetched and compared.
    if (equal && (x->text != nullptr || y->text != nullptr)) {
        PyObject* s = record_text(a, nullptr);
        PyObject* t = s ? record_text(b, nullptr) : nullptr;
        equal = t ? PyUnicode_Compare(s, t) == 0 : -1;
        Py_XDECREF(s);
        Py_XDECREF(t);
        // PyUnicode_Compare returns -1 both for "less" and for an error, hence the second test for
        // a pending exception. `equal` is -1 when one of the texts could not be made.
        if (equal < 0 || PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t record_hash(PyObject* self) {
    auto* r = reinterpret_cast<record_object*>(self);
    // FNV-1a over the offset and the bytes; the text follows from them or is rare.
    std::uint64_t h = 0xcbf29ce484222325u;
    // Works on the raw bytes of the offset and the image. Equal records have equal offsets and
    // bytes and so equal hashes, as Python requires; records that differ only in a given text
    // share a hash and are told apart by record_richcompare.
    auto mix = [&h](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 0x100000001b3u;
        }
    };
    mix(reinterpret_cast<const unsigned char*>(&r->offset), sizeof r->offset);
    mix(reinterpret_cast<const unsigned char*>(&r->image), record_size);
    // The shift clears the top bit, so the signed result of a 64-bit hash is not negative. Python
    // keeps -1 as the error value of a hash function, which the next line respects.
    auto hash = static_cast<Py_hash_t>(h >> 1);
    return hash == -1 ? -2 : hash;
}

// Supports pickle and copy by returning the type with the arguments (offset, image, text) that
// record_new takes. The text is listed first if need be and goes along, so a text given by hand
// survives the round trip.
PyObject* record_reduce(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<record_object*>(self);
    PyObject* text = record_text(self, nullptr);
    if (text == nullptr) {
        return nullptr;
    }
    // The "N" hands over the reference that record_text returned, so `text` is not dropped here.
    PyObject* reduced = Py_BuildValue("O(Ky#N)", reinterpret_cast<PyObject*>(&record_type),
                                      r->offset, reinterpret_cast<const char*>(&r->image),
                                      static_cast<Py_ssize_t>(record_size), text);
    return reduced;
}

PyMethodDef record_methods[] = {
    {"__reduce__", record_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- records(): the iterator ------------------------------------------------

struct records_object {
    PyObject ob_base;    // PyObject_HEAD
    // Points at a held_buffer in malloc'ed memory, so that it can be ended before the iterator
    // itself dies. `at` counts bytes from the start of the buffer, and `first` is added to it to
    // give the offset each record carries.
    held_buffer* bytes;  // NULL once done
    std::size_t at;
    unsigned long long first;
};

PyTypeObject records_type{};

// Runs when the iteration ends as well as on deallocation, whichever comes first, and does nothing
// the second time. Releasing early matters to exporters such as bytearray, which cannot be resized
// while a buffer of theirs is held.
void records_done(records_object* it) {
    if (it->bytes != nullptr) {
        it->bytes->~held_buffer();
        std::free(it->bytes);
        it->bytes = nullptr;
    }
}

void records_dealloc(PyObject* self) {
    records_done(reinterpret_cast<records_object*>(self));
    PyObject_Free(self);
}

PyObject* records_next(PyObject* self) {
    auto* it = reinterpret_cast<records_object*>(self);
    // Returning NULL without an exception is how an iterator says it is finished. After the end,
    // or after the error for a cut record, each further call ends up here.
    if (it->bytes == nullptr) {
        return nullptr;
    }
    std::size_t size = it->bytes->size();
    // `at` never exceeds `size`, since it grows by record_size only after this test, so the
    // subtraction cannot wrap. With 70 bytes and first = 0 the records at 0 and 32 are made; then
    // 6 bytes are left, and the call after them raises "a cut record at offset 0x40: 6 bytes, not
    // 32".
    if (size - it->at >= record_size) {
        record_object* r = make_record(it->first + it->at, it->bytes->data() + it->at);
        it->at += record_size;
        return reinterpret_cast<PyObject*>(r);
    }
    std::size_t trailing = size - it->at;
    // Both numbers for the message are worked out before records_done, which drops the buffer.
    unsigned long long at = it->first + it->at;
    records_done(it);
    if (trailing) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", at);
        PyErr_Format(PyExc_ValueError, "a cut record at offset %s: %zu byte%s, not %zu", hex,
                     trailing, trailing != 1 ? "s" : "", record_size);
    }
    return nullptr;
}

PyObject* records(PyObject*, PyObject* args) {
    PyObject* data;
    unsigned long long first;
    if (!PyArg_ParseTuple(args, "OK", &data, &first)) {
        return nullptr;
    }
    void* room = std::malloc(sizeof(held_buffer));
    if (room == nullptr) {
        return PyErr_NoMemory();
    }
    auto* bytes = new (room) held_buffer;  // placement: no C++ runtime
    auto* it = PyObject_New(records_object, &records_type);
    if (it == nullptr) {
        // The buffer object holds nothing yet, so freeing its memory without running the
        // destructor loses nothing.
        std::free(bytes);
        return nullptr;
    }
    // Attached before the buffer is asked for, so that on failure the Py_DECREF below reaches
    // records_dealloc and frees it. `at` and `first` are still unset at that point; deallocation
    // does not read them.
    it->bytes = bytes;
    if (bytes->get(data, "data") < 0) {
        Py_DECREF(it);
        return nullptr;
    }
    it->at = 0;
    it->first = first;
    return reinterpret_cast<PyObject*>(it);
}

// ---- format() and listing() --------------------------------------------------

PyObject* format(PyObject*, PyObject* image) {
    held_buffer bytes;
    if (bytes.get(image, "a record") < 0) {
        return nullptr;
    }
    if (bytes.size() != record_size) {
        return PyErr_Format(PyExc_ValueError, "a record is %zu bytes, not %zd", record_size,
                            bytes.view.len);
    }
    char line[VM_LISTING_LINE_SIZE];
    std::size_t n = vm_listing_format(bytes.data(), line, sizeof line);
    return ascii_string(line, n);
}

// Text is measured in pieces of this size; larger ones gained nothing.
constexpr std::size_t piece_bytes = std::size_t{1} << 20;

// Lists `count` records at `images`, with offsets from `first` when
// `offsets`, into `out` (`size` bytes). With `measure`, only measures the
// text, reusing `out` for each piece. The text's length, or -1 when the
// records did not fit: they changed since they were measured.
long long list_into(const unsigned char* images, std::size_t count, bool offsets,
                    unsigned long long first, char* out, std::size_t size, bool measure) {
    std::size_t done = 0, written = 0;
    // One call may list fewer records than it is offered, when the room runs out, so the loop goes
    // on from the first record not yet listed. `done` counts records and `written` counts
    // characters.
    while (done < count) {
        const unsigned char* at = images + done * record_size;
        // While measuring, each piece overwrites the one before and only its length is kept. While
        // writing, the pieces follow one another and the room shrinks by what has been written.
        char* to = measure ? out : out + written;
        std::size_t room = measure ? size : size - written;
        std::size_t length = 0;
        std::size_t n = offsets
                            ? vm_listing_format_records_at(
                                  at, count - done, first + done * record_size, to, room, &length)
                            : vm_listing_format_records(at, count - done, to, room, &length);
        // Not even the next record fitted. Stopping is needed here, since without progress the
        // loop would not end.
        if (n == 0) {
            return -1;
        }
        done += n;
        written += length;
    }
    return static_cast<long long>(written);
}

// A text this large is fresh memory, first touched by the listing: in huge
// pages it takes one fault each 2 MiB instead of each 4 KiB, which keeps
// the cost a record near flat from 200,000 records to 10M
// (bench/python_bench.py). Only a hint, on the whole huge pages inside the
// text: a kernel that says no is fine.
void advise_huge_pages(char* text, std::size_t length) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    // Below 8 MiB nothing is advised. Above it, rounding the ends inward keeps neighbouring memory
    // out of the advice: a text at 3 MiB that is 10 MiB long ends at 13 MiB, so the range advised
    // is 4 MiB to 12 MiB.
    if (length < 4 * huge_page) {
        return;
    }
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(text);
    std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    std::uintptr_t end = (start + length) & ~(huge_page - 1);
    if (end > first) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#else
    (void)text;
    (void)length;
#endif
}

// The text's pages made ready on a thread of their own while the listing
// writes the text from its start: the kernel's clearing of fresh memory,
// which a large text meets at every page, is then off the listing's thread,
// and it finds them there (MADV_POPULATE_WRITE keeps what a page holds, so
// the two never race on the text). Only a help: where a kernel or a thread
// says no, the listing faults its pages in itself.
struct page_maker {
    char* text;
    std::size_t length;
    // Has a value only when `started` is true, which is why the destructor looks at `started`
    // before joining.
    pthread_t thread;
    bool started = false;

    static void* run(void* self) {
#ifdef MADV_POPULATE_WRITE
        auto* m = static_cast<page_maker*>(self);
        constexpr std::uintptr_t page = std::uintptr_t{2} << 20;
        // madvise wants an address on a page boundary, so the start is rounded down to 4 KiB. That
        // takes in the str's header and whatever else lies in front of the text on that page,
        // which is harmless because populating keeps what a page holds.
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(m->text) & ~(std::uintptr_t{4095});
        std::uintptr_t end = reinterpret_cast<std::uintptr_t>(m->text) + m->length;
        // Goes in steps of 2 MiB, so the first pages are ready soon after the listing starts at
        // the same end, and a refusal stops the work at the next step. The last step is cut to
        // what is left of the text.
        for (; at < end; at += page) {
            std::size_t n = end - at < page ? end - at : page;
            if (madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) {
                break;
            }
        }
#else
        (void)self;
#endif
        return nullptr;
    }
    page_maker(char* t, std::size_t n) : text(t), length(n) {
        // The size is tested first, so a text under 8 MiB costs no thread. `text` and `length` are
        // already set when the new thread reads them through `this`; the thread keeps that
        // address, so the object must not be copied or moved.
        started = n >= (std::size_t{8} << 20) && pthread_create(&thread, nullptr, run, this) == 0;
    }
    page_maker(const page_maker&) = delete;
    page_maker& operator=(const page_maker&) = delete;
    // Waits for the thread, so that once the block is left nobody touches the text's memory and
    // the str may be dropped or returned.
    ~page_maker() {
        if (started) {
            pthread_join(thread, nullptr);
        }
    }
};

// Lists the data twice: once into a scratch buffer to learn the length, then into a str of exactly
// that length. The buffer stays held for both passes, but a writable one can still be changed by
// other threads while the GIL is let go, so each pass can fail with "data changed".
PyObject* listing(PyObject*, PyObject* args) {
    PyObject* data;
    int offsets;
    unsigned long long first;
    if (!PyArg_ParseTuple(args, "OpK", &data, &offsets, &first)) {
        return nullptr;
    }
    held_buffer bytes;
    if (bytes.get(data, "data") < 0) {
        return nullptr;
    }
    std::size_t count = bytes.size() / record_size, trailing = bytes.size() % record_size;
    if (trailing) {
        return PyErr_Format(PyExc_ValueError,
                            "data is not whole %zu-byte records: %zu trailing byte%s after %zu "
                            "records",
                            record_size, trailing, trailing != 1 ? "s" : "", count);
    }
    if (count == 0) {
        return PyUnicode_New(0, 127);
    }
    // The text's length first, in pieces, then the text straight into a
    // new str of that length, before anyone sees it.
    std::size_t scratch_size = count * VM_LISTING_OFFSET_LINE_SIZE + 1;
    // A short input gets a scratch that takes all its lines at once. A longer one is capped at 1
    // MiB, which list_into refills piece after piece, so the extra memory does not grow with the
    // input.
    if (scratch_size > piece_bytes) {
        scratch_size = piece_bytes;
    }
    char* scratch = static_cast<char*>(std::malloc(scratch_size));
    if (scratch == nullptr) {
        return PyErr_NoMemory();
    }
    long long total;
    {
        without_gil unlocked;
        total = list_into(bytes.data(), count, offsets, first, scratch, scratch_size, true);
    }
    std::free(scratch);
    if (total < 0) {
        PyErr_SetString(PyExc_RuntimeError, "data changed while it was listed");
        return nullptr;
    }
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
    // Either there was no memory and the exception is set, or every record was an operation
    // without text. In the second case `text` is the shared empty str and must not be written to.
    if (text == nullptr || total == 0) {
        return text;
    }
    char* out = static_cast<char*>(PyUnicode_DATA(text));
    advise_huge_pages(out, static_cast<std::size_t>(total));
    long long written;
    {
        without_gil unlocked;
        // Declared after `unlocked` and so destroyed before it: the join happens while the GIL is
        // still let go, and other Python threads are not held up by it.
        page_maker pages(out, static_cast<std::size_t>(total));
        // total + 1: the text and the NUL that the str keeps after it
        written = list_into(bytes.data(), count, offsets, first, out,
                            static_cast<std::size_t>(total) + 1, false);
    }
    // Catches both ways the data can have changed: a longer text no longer fits and gives -1, a
    // shorter one gives a smaller count. The str is dropped in either case, since part of it may
    // be unwritten.
    if (written != total) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_RuntimeError, "data changed while it was listed");
        return nullptr;
    }
    return text;
}

// ---- assemble() --------------------------------------------------------------

// (records, line, column, message): the records of the text's lines, and
// where the first bad line's fault is (column 0: none).
PyObject* assemble(PyObject*, PyObject* arg) {
    char* text;
    Py_ssize_t length;
    if (PyBytes_AsStringAndSize(arg, &text, &length) < 0) {
        return nullptr;
    }
    // Counts the lines, which bounds the records: one more than the line feeds. "a\nb" has room
    // for 2 and "a\nb\n" for 3. When the last character is a line feed, the final search covers 0
    // bytes and finds nothing, which ends the loop.
    std::size_t capacity = 1;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(
                                    p, '\n', static_cast<std::size_t>(text + length - p))));
         ++p) {
        ++capacity;
    }
    // Uninitialized bytes of the largest size the text can need. Nobody else has a reference yet,
    // which is what allows the library to write into it and _PyBytes_Resize to shorten it.
    PyObject* images =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity * record_size));
    if (images == nullptr) {
        return nullptr;
    }
    std::size_t made, consumed = 0, lines = 0, column = 0;
    char message[128] = "";
    char* out = PyBytes_AS_STRING(images);
    {
        without_gil unlocked;
        // `text` points into the argument's own bytes object. It is immutable and the caller keeps
        // it alive for the call, so it can be read without the GIL.
        made = vm_listing_assemble_text(text, static_cast<std::size_t>(length), 1, out, capacity,
                                        &consumed, &lines, &column, message, sizeof message);
    }
    // On failure _PyBytes_Resize frees the object and sets `images` to NULL, so there is nothing
    // left to drop here.
    if (_PyBytes_Resize(&images, static_cast<Py_ssize_t>(made * record_size)) < 0) {
        return nullptr;
    }
    // A fault in the text is not raised here: the caller gets the records made so far and has to
    // look at the column. `message` starts out empty, so it is a valid string even when there was
    // no fault. "N" hands over the reference to `images`.
    return Py_BuildValue("Nnns", images, static_cast<Py_ssize_t>(lines),
                         static_cast<Py_ssize_t>(column), message);
}

// ---- the x86 check -------------------------------------------------------------

PyObject* is_whole_x86(PyObject*, PyObject* code) {
    held_buffer bytes;
    if (bytes.get(code, "code") < 0) {
        return nullptr;
    }
    // Asked on each call, before the check itself, so that a machine without a decoder gives an
    // error and not a plain False, which would read as "these bytes are not whole instructions".
    if (!x86_available()) {
        PyErr_SetString(PyExc_RuntimeError,
                        "vm_listing: no x86 decoder (Zydis 4, libzydis4.0) on this machine");
        return nullptr;
    }
    return PyBool_FromLong(vm_listing_x86_check(bytes.data(), bytes.size(), nullptr) != 0);
}

// Stands apart from the table of functions because scan_setup::parse compares a check's function
// pointer with ml_meth here to recognize this very function.
PyMethodDef x86_definition = {
    "is_whole_x86", is_whole_x86, METH_O,
    "is_whole_x86(code)\n--\n\nWhether ``code`` is whole 32-bit x86 instructions, end to end, by "
    "Zydis: vm_scan's check of a native-code record's bytes. RuntimeError when there is no "
    "decoder (:data:`X86_DECODER` is None)."};

// ---- scanning ----------------------------------------------------------------

// A check written in Python, called with the GIL from whatever thread the
// scan calls it on; the first error it raises ends its part in the scan
// (every later call says no) and is raised again once the scan is over.
struct python_check {
    // Borrowed while one call lasts, since the caller's arguments keep it alive. A Scanner
    // outlives the call that made it and takes a reference of its own. `type` serves as the flag
    // for "an error was raised": it is set exactly when the other two belong to a stored error.
    PyObject* check;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

int call_python_check(const unsigned char* code, std::size_t length, void* context) {
    auto* c = static_cast<python_check*>(context);
    PyGILState_STATE state = PyGILState_Ensure();
    int whole = 0;
    // Read and written with the GIL held, so checks running on several of the scan's threads agree
    // on which error came first.
    if (c->type == nullptr) {
        PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(code),
                                                    static_cast<Py_ssize_t>(length));
        PyObject* answer = bytes ? PyObject_CallFunctionObjArgs(c->check, bytes, nullptr) : nullptr;
        Py_XDECREF(bytes);
        // Gathers three failures into -1: no memory for the bytes, an exception from the check,
        // and an answer whose truth value cannot be found.
        whole = answer ? PyObject_IsTrue(answer) : -1;
        Py_XDECREF(answer);
        if (whole < 0) {
            // Takes the exception out of this thread, which may be one of the scan's own, and
            // stores it for raise_for. The references now belong to `c`.
            PyErr_Fetch(&c->type, &c->value, &c->traceback);
            whole = 0;
        }
    }
    PyGILState_Release(state);
    return whole;
}

// The runs found, in order.
struct run_list {
    // Grown with realloc and not kept as a Python list, because take_run is called while the GIL
    // is let go.
    vm_listing_scan_run* runs = nullptr;
    std::size_t count = 0, capacity = 0;
    bool out_of_memory = false;
    ~run_list() { std::free(runs); }
};

int take_run(void* context, const vm_listing_scan_run* run, const unsigned char*) {
    auto* list = static_cast<run_list*>(context);
    if (list->count == list->capacity) {
        // Room for 64 runs at first, then 128, 256 and so on, so that adding many runs costs few
        // copies.
        std::size_t more = list->capacity ? 2 * list->capacity : 64;
        auto* grown =
            static_cast<vm_listing_scan_run*>(std::realloc(list->runs, more * sizeof *list->runs));
        // A failed realloc leaves the old block alive, so `runs` keeps it for the destructor to
        // free. The flag is what turns this into a MemoryError in raise_for, since no Python error
        // can be set here without the GIL.
        if (grown == nullptr) {
            list->out_of_memory = true;
            return 1;
        }
        list->runs = grown;
        list->capacity = more;
    }
    list->runs[list->count++] = *run;
    return 0;
}

std::size_t read_buffer(void* context, unsigned long long offset, void* to, std::size_t want) {
    const auto* bytes = static_cast<const held_buffer*>(context);
    // Tested before the subtraction, which would wrap for an offset past the end. With 100 bytes,
    // an offset of 96 and 32 wanted, 4 bytes are copied and 4 is returned; from offset 100 on the
    // result is 0.
    if (offset >= bytes->size()) {
        return 0;
    }
    std::size_t n = bytes->size() - static_cast<std::size_t>(offset);
    n = n < want ? n : want;
    std::memcpy(to, bytes->data() + offset, n);
    return n;
}

// A piece's reads that also go to a digest (hashlib's, say), in order: the
// bytes read where they go on from those hashed so far; what the reads
// leave out is hashed after the scan, from `hashed` on. The digest is
// called with the GIL; its first error ends the hashing, raised after the scan.
struct digest_reader {
    held_buffer* bytes;
    PyObject* digest;
    // `hashed` is where the next byte for the digest lies and `end` is where the piece stops; both
    // count from the start of the data. `hashed` only moves forward.
    unsigned long long hashed, end;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};

std::size_t read_and_hash(void* context, unsigned long long offset, void* to, std::size_t want) {
    auto* r = static_cast<digest_reader*>(context);
    std::size_t n = read_buffer(r->bytes, offset, to, want);
    // The read must reach over `hashed`, without a gap before it. From hashed = 0, a read of 0 to
    // 64 hashes all of it; a read of 32 to 96 then adds only 64 to 96; a read that starts at 128
    // leaves a gap and adds nothing. So each byte is hashed at most once and in order, even if the
    // scan reads some twice.
    if (n && offset <= r->hashed && r->hashed < offset + n && r->hashed < r->end) {
        // A scan may read beyond its piece, and those bytes are not this digest's.
        unsigned long long upto = offset + n < r->end ? offset + n : r->end;
        PyGILState_STATE state = PyGILState_Ensure();
        if (r->type == nullptr) {
            // A view on the held buffer itself, starting at `hashed`, so nothing is copied and
            // bytes already hashed are left out.
            PyObject* view = PyMemoryView_FromMemory(
                const_cast<char*>(reinterpret_cast<const char*>(r->bytes->data() + r->hashed)),
                static_cast<Py_ssize_t>(upto - r->hashed), PyBUF_READ);
            PyObject* done = view ? PyObject_CallMethod(r->digest, "update", "O", view) : nullptr;
            Py_XDECREF(view);
            if (done == nullptr) {
                PyErr_Fetch(&r->type, &r->value, &r->traceback);
            } else {
                Py_DECREF(done);
                // Moves on only after the digest took the bytes. After an error `type` stays set,
                // so later reads still serve the scan but hash nothing more.
                r->hashed = upto;
            }
        }
        PyGILState_Release(state);
    }
    return n;
}

// The options of a scan from Python's (checked there) arguments.
struct scan_setup {
    vm_listing_scan_options options{};
    python_check check{};
    // Turns Python's check into the library's callback. None means no check, this module's own
    // is_whole_x86 is replaced by the C function behind it, and any other object is called through
    // call_python_check. The object is not tested for being callable here.
    int parse(unsigned long long min_records, double min_score, PyObject* check_object) {
        vm_listing_scan_defaults(&options);
        options.min_records = static_cast<std::size_t>(min_records);
        options.min_score = min_score;
        // Whatever default the library has for the check is taken out, so that None from Python
        // really means none.
        options.native_check = nullptr;
        options.native_context = nullptr;
        if (PyCFunction_Check(check_object) &&
            PyCFunction_GET_FUNCTION(check_object) == x86_definition.ml_meth) {
            options.native_check = vm_listing_x86_check;  // the library's own, at C's speed
        } else if (check_object != Py_None) {
            check.check = check_object;
            options.native_check = call_python_check;
            // The options now point into this object, so it must stay at one address for as long
            // as the scan or scanner uses them. The one-off calls keep it on the stack, and
            // Scanner keeps it in memory of its own.
            options.native_context = &check;
        }
        return 0;
    }
    // What the check raised, or the library's failure, as Python's; 0 when
    // there was none.
    int raise_for(int status, const run_list* runs) {
        // The check's own exception goes first, as it tells more than the status. Other statuses
        // than lack of memory are left to the caller.
        if (check.type != nullptr) {
            PyErr_Restore(check.type, check.value, check.traceback);
            // PyErr_Restore took over the references, so they are cleared to keep the destructor
            // from dropping them again. It also makes the check callable again, which matters to a
            // Scanner that is fed after an error.
            check.type = check.value = check.traceback = nullptr;
            return -1;
        }
        if (status == VM_LISTING_SCAN_NO_MEMORY || (runs && runs->out_of_memory)) {
            PyErr_SetString(PyExc_MemoryError, "vm_listing: no memory to scan");
            return -1;
        }
        return 0;
    }
    ~scan_setup() {
        Py_XDECREF(check.type);
        Py_XDECREF(check.value);
        Py_XDECREF(check.traceback);
    }
};

// Gives one tuple (offset, records, native_records, score) for each run. Needs the GIL, so the
// callers come here after their unlocked block. On failure the half-filled list is dropped and
// NULL returned with the exception set.
PyObject* run_tuples(const run_list& list) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(list.count));
    for (std::size_t i = 0; out != nullptr && i < list.count; ++i) {
        const vm_listing_scan_run& r = list.runs[i];
        PyObject* run = Py_BuildValue("KKKd", r.offset, r.records, r.native_records, r.score);
        if (run == nullptr) {
            Py_CLEAR(out);
            break;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), run);
    }
    return out;
}

PyObject* scan(PyObject*, PyObject* args) {
    PyObject *data, *check;
    unsigned long long min_records;
    double min_score;
    unsigned threads;
    if (!PyArg_ParseTuple(args, "OKdOI", &data, &min_records, &min_score, &check, &threads)) {
        return nullptr;
    }
    held_buffer bytes;
    if (bytes.get(data, "data") < 0) {
        return nullptr;
    }
    scan_setup setup;
    setup.parse(min_records, min_score, check);
    run_list found;
    int status;
    // Any number but 1, 0 included, goes to the library's threaded scan, which fetches the data
    // through read_buffer. With 1 the whole buffer is fed to a scanner directly, without that
    // copying.
    if (threads != 1) {
        {
            without_gil unlocked;
            status = vm_listing_scan_source(read_buffer, &bytes, bytes.size(), &setup.options,
                                            threads, take_run, &found);
        }
    } else {  // one pass, each run taken as it is decided
        vm_listing_scanner* scanner = vm_listing_scanner_new(&setup.options, 0);
        if (scanner == nullptr) {
            return PyErr_NoMemory();
        }
        {
            without_gil unlocked;
            status = vm_listing_scanner_feed(scanner, bytes.data(), bytes.size(), take_run, &found);
            // The runs still undecided at the end of the input come from finish, so it is needed
            // even after a single feed. It is skipped after a failure, and the scanner is freed in
            // both cases.
            if (status == VM_LISTING_SCAN_OK) {
                status = vm_listing_scanner_finish(scanner, take_run, &found);
            }
            vm_listing_scanner_free(scanner);
        }
    }
    if (setup.raise_for(status, &found) < 0) {
        return nullptr;
    }
    return run_tuples(found);
}

PyObject* scan_piece(PyObject*, PyObject* args) {
    PyObject *data, *check, *digest;
    unsigned long long begin, end, min_records;
    double min_score;
    if (!PyArg_ParseTuple(args, "OKKKdOO", &data, &begin, &end, &min_records, &min_score, &check,
                          &digest)) {
        return nullptr;
    }
    held_buffer bytes;
    if (bytes.get(data, "data") < 0) {
        return nullptr;
    }
    scan_setup setup;
    setup.parse(min_records, min_score, check);
    void* summary = nullptr;
    std::size_t summary_size = 0;
    int status;
    // `hashed` starts at the piece's beginning. Without a digest read_and_hash is not used, so the
    // offset returned below is then simply `begin`.
    digest_reader hashing{&bytes, digest, begin, end};
    {
        without_gil unlocked;
        status = digest == Py_None
                     ? vm_listing_scan_piece(read_buffer, &bytes, bytes.size(), begin, end,
                                             &setup.options, &summary, &summary_size)
                     : vm_listing_scan_piece(read_and_hash, &hashing, bytes.size(), begin, end,
                                             &setup.options, &summary, &summary_size);
    }
    PyObject* out = nullptr;
    // Restoring the digest's error leaves a check's error, if there was one too, to scan_setup's
    // destructor.
    if (hashing.type != nullptr) {  // the digest's error before the check's
        PyErr_Restore(hashing.type, hashing.value, hashing.traceback);
    } else if (setup.raise_for(status, nullptr) == 0) {
        if (status == VM_LISTING_SCAN_BAD_PIECE) {
            PyErr_Format(PyExc_ValueError,
                         "%llu..%llu is no piece of %zu bytes: it starts at a multiple of %d and "
                         "ends at one or at the end",
                         begin, end, bytes.size(), VM_LISTING_SCAN_PIECE_ALIGN);
        } else if (status != VM_LISTING_SCAN_OK && status != VM_LISTING_SCAN_READ_FAILED) {
            // A failed read does not get here: like success it yields the summary, and scan_join
            // has an OSError for that status. The remaining statuses mean that the scan itself
            // failed.
            PyErr_Format(PyExc_RuntimeError, "vm_listing: scan_piece failed (%d)", status);
        } else {
            // The summary, and where the digest's bytes end.
            out = Py_BuildValue("y#K", static_cast<const char*>(summary),
                                static_cast<Py_ssize_t>(summary_size), hashing.hashed);
        }
    }
    // The library allocated the summary, and Py_BuildValue copied it into a bytes object. On the
    // failing paths it may still be NULL, which free accepts.
    std::free(summary);
    return out;
}

PyObject* scan_join(PyObject*, PyObject* args) {
    PyObject *data, *summaries, *check;
    unsigned long long min_records;
    double min_score;
    if (!PyArg_ParseTuple(args, "OO!KdO", &data, &PyList_Type, &summaries, &min_records, &min_score,
                          &check)) {
        return nullptr;
    }
    held_buffer bytes;
    if (bytes.get(data, "data") < 0) {
        return nullptr;
    }
    scan_setup setup;
    setup.parse(min_records, min_score, check);
    // Taken once and used for all three arrays. Each array gets room for at least one element,
    // because malloc(0) may return NULL and an empty list would then look like a lack of memory.
    std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(summaries));
    // The pieces' buffers, held for the join.
    auto* pieces =
        static_cast<held_buffer*>(std::malloc((count ? count : 1) * sizeof(held_buffer)));
    // All elements are constructed before any is filled, so the cleanup at the end can destroy all
    // of them, whether or not they hold a buffer.
    for (std::size_t i = 0; pieces != nullptr && i < count; ++i) {
        new (pieces + i) held_buffer;
    }
    auto* at = static_cast<const void**>(std::malloc((count ? count : 1) * sizeof(void*)));
    auto* sizes = static_cast<std::size_t*>(std::malloc((count ? count : 1) * sizeof(std::size_t)));
    PyObject* out = nullptr;
    if (pieces == nullptr || at == nullptr || sizes == nullptr) {
        PyErr_NoMemory();
    } else {
        bool held = true;
        for (std::size_t i = 0; held && i < count; ++i) {
            held = pieces[i].get(PyList_GET_ITEM(summaries, static_cast<Py_ssize_t>(i)),
                                 "a summary") == 0;
            if (held) {
                // The pointers stay good without the GIL because `pieces` holds each buffer. Even
                // if another thread changes the list meanwhile, the summaries' bytes remain in
                // place.
                at[i] = pieces[i].data();
                sizes[i] = pieces[i].size();
            }
        }
        if (held) {
            run_list found;
            int status;
            {
                without_gil unlocked;
                status = vm_listing_scan_join(read_buffer, &bytes, bytes.size(), &setup.options, at,
                                              sizes, count, take_run, &found);
            }
            if (setup.raise_for(status, &found) == 0) {
                if (status == VM_LISTING_SCAN_BAD_PIECE) {
                    PyErr_SetString(PyExc_ValueError,
                                    "the summaries are not the pieces of this data, in order, "
                                    "made with these options by this library");
                } else if (status == VM_LISTING_SCAN_READ_FAILED) {
                    PyErr_SetString(PyExc_OSError, "vm_listing: a piece could not be read whole");
                } else {
                    out = run_tuples(found);
                }
            }
        }
    }
    // Runs on every path, with the GIL held again, so that the buffers are given back before their
    // memory is freed.
    for (std::size_t i = 0; pieces != nullptr && i < count; ++i) {
        pieces[i].~held_buffer();
    }
    std::free(pieces);
    std::free(at);
    std::free(sizes);
    return out;
}

// A run as vm_scan reports it, by the library's own code: its line, or its
// JSON object with the file name given (bytes, or None).
PyObject* format_run(PyObject*, PyObject* args) {
    vm_listing_scan_run run;
    PyObject* file;
    int json;
    if (!PyArg_ParseTuple(args, "KKKdOp", &run.offset, &run.records, &run.native_records,
                          &run.score, &file, &json)) {
        return nullptr;
    }
    // None leaves the name null with length 0. Otherwise it points into the caller's bytes object,
    // which the arguments keep alive for this call.
    const char* name = nullptr;
    Py_ssize_t name_length = 0;
    if (file != Py_None &&
        PyBytes_AsStringAndSize(file, const_cast<char**>(&name), &name_length) < 0) {
        return nullptr;
    }
    int form = json ? VM_LISTING_RUN_JSON : VM_LISTING_RUN_LINE;
    // The first call has no room to write and serves only to learn the length, which does not
    // count the NUL. The second call must get the same arguments, with one byte more than that
    // length.
    std::size_t length =
        vm_listing_format_run(&run, name, static_cast<std::size_t>(name_length), form, nullptr, 0);
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (out == nullptr) {
        return PyErr_NoMemory();
    }
    vm_listing_format_run(&run, name, static_cast<std::size_t>(name_length), form, out, length + 1);
    // A file name is raw bytes, so the text need not be UTF-8; "strict" then raises
    // UnicodeDecodeError and does not alter the name.
    PyObject* text = PyUnicode_DecodeUTF8(out, static_cast<Py_ssize_t>(length), "strict");
    std::free(out);
    return text;
}

// ---- Scanner: input in pieces ----------------------------------------------------

struct scanner_object {
    PyObject ob_base;             // PyObject_HEAD
    vm_listing_scanner* scanner;  // NULL once closed
    scan_setup* setup;            // its options and check, which the scanner calls
    // A plain bool is enough, because it is read and written only with the GIL held.
    bool busy;                    // fed or finished by some thread just now
};

PyTypeObject scanner_type{};

// Can be called at any stage, even on an object that scanner_new left half made, and more than
// once: each part is freed if present and then cleared. The scanner has to go before the setup,
// whose check it calls. The caller must make sure that `busy` is false.
void scanner_close(scanner_object* s) {
    if (s->scanner != nullptr) {
        vm_listing_scanner_free(s->scanner);
        s->scanner = nullptr;
    }
    if (s->setup != nullptr) {
        // Matches the Py_XINCREF in scanner_new. The pointer is NULL for no check and for the
        // library's own, and both calls then do nothing.
        Py_XDECREF(s->setup->check.check);
        s->setup->~scan_setup();
        std::free(s->setup);
        s->setup = nullptr;
    }
}

void scanner_dealloc(PyObject* self) {
    scanner_close(reinterpret_cast<scanner_object*>(self));
    PyObject_Free(self);
}

PyObject* scanner_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    unsigned long long min_records;
    double min_score;
    PyObject* check;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs)) {
        return PyErr_Format(PyExc_TypeError, "Scanner takes no keywords");
    }
    if (!PyArg_ParseTuple(args, "KdO:Scanner", &min_records, &min_score, &check)) {
        return nullptr;
    }
    auto* s = PyObject_New(scanner_object, &scanner_type);
    if (s == nullptr) {
        return nullptr;
    }
    // Set before the first Py_DECREF that can happen, since PyObject_New leaves these members
    // unset and scanner_close reads them.
    s->scanner = nullptr;
    s->busy = false;
    void* room = std::malloc(sizeof(scan_setup));
    // In memory of its own and constructed in place, as the library's options point at the check
    // inside it.
    s->setup = room ? new (room) scan_setup : nullptr;
    if (s->setup == nullptr) {
        Py_DECREF(s);
        return PyErr_NoMemory();
    }
    s->setup->parse(min_records, min_score, check);
    Py_XINCREF(s->setup->check.check);  // held as long as the scanner
    s->scanner = vm_listing_scanner_new(&s->setup->options, 0);
    if (s->scanner == nullptr) {
        Py_DECREF(s);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(s);
}

// Feeds `data`, or finishes when it is NULL; the runs decided.
PyObject* scanner_step(scanner_object* s, PyObject* data) {
    if (s->scanner == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the scanner is closed");
        return nullptr;
    }
    // Needed because the GIL is let go during a step: another thread can call in, and so can a
    // Python check that uses the very scanner that is calling it. Both get an error and do not
    // wait, which for the check would be waiting for itself.
    if (s->busy) {  // another thread's call, or its own check's
        PyErr_SetString(PyExc_RuntimeError, "the scanner is in use by another call");
        return nullptr;
    }
    held_buffer bytes;
    if (data != nullptr && bytes.get(data, "data") < 0) {
        return nullptr;
    }
    run_list found;
    int status;
    // Set just before the GIL is let go and cleared just after it is taken back, so no other
    // thread can see the scanner free while the library works on it. The failures above return
    // before this point and leave it false.
    s->busy = true;
    {
        without_gil unlocked;
        status = data != nullptr ? vm_listing_scanner_feed(s->scanner, bytes.data(), bytes.size(),
                                                           take_run, &found)
                                 : vm_listing_scanner_finish(s->scanner, take_run, &found);
    }
    s->busy = false;
    // When this raises, the runs found during the step are dropped with `found` and do not come
    // back in a later step. The scanner itself stays open.
    if (s->setup->raise_for(status, &found) < 0) {
        return nullptr;
    }
    return run_tuples(found);
}

PyObject* scanner_feed(PyObject* self, PyObject* data) {
    return scanner_step(reinterpret_cast<scanner_object*>(self), data);
}

PyObject* scanner_finish(PyObject* self, PyObject*) {
    return scanner_step(reinterpret_cast<scanner_object*>(self), nullptr);
}

PyObject* scanner_undecided(PyObject* self, PyObject*) {
    auto* s = reinterpret_cast<scanner_object*>(self);
    // A closed or busy scanner answers 0 and raises nothing. 0 is the cautious answer: it claims
    // nothing about any offset being decided.
    return PyLong_FromUnsignedLongLong(
        s->scanner != nullptr && !s->busy ? vm_listing_scanner_undecided(s->scanner) : 0);
}

PyObject* scanner_free(PyObject* self, PyObject*) {
    auto* s = reinterpret_cast<scanner_object*>(self);
    // Closing now would free the scanner while the library is still running in it. On a scanner
    // that is already closed, close() does nothing and returns None.
    if (s->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the scanner is in use by another call");
        return nullptr;
    }
    scanner_close(s);
    Py_RETURN_NONE;
}

PyMethodDef scanner_methods[] = {
    {"feed", scanner_feed, METH_O, "Scans the next bytes; the runs decided, as tuples."},
    {"finish", scanner_finish, METH_NOARGS, "Ends the input; the runs left, as tuples."},
    {"undecided", scanner_undecided, METH_NOARGS,
     "The offset before which no run still to come starts."},
    {"close", scanner_free, METH_NOARGS, "Frees the scanner."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the module ----------------------------------------------------------------

PyMethodDef functions[] = {
    {"format", format, METH_O, nullptr},
    {"listing", listing, METH_VARARGS, nullptr},
    {"records", records, METH_VARARGS, nullptr},
    {"assemble", assemble, METH_O, nullptr},
    {"scan", scan, METH_VARARGS, nullptr},
    {"scan_piece", scan_piece, METH_VARARGS, nullptr},
    {"scan_join", scan_join, METH_VARARGS, nullptr},
    {"format_run", format_run, METH_VARARGS, nullptr},
    x86_definition,
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, here the static types
// and the interned names, and so cannot be set up separately for several interpreters.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "vm_listing._native",
    "The C extension under vm_listing: the library's C interface.",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The operation table as (kind, format, operands) rows: kind "text",
// "silent" or "native"; the printf-style format or None; the fields that
// fill it, in order.
PyObject* operation_rows() {
    namespace t = vm_operation_table_detail;
    constexpr std::size_t count = sizeof t::rows / sizeof t::rows[0];
    // Both tables are indexed by the numeric value of the library's enums, so their order has to
    // follow the declarations of those enums. The entry for "none" is a placeholder that the loop
    // below skips.
    static const char* kinds[] = {"silent", "text", "native"};
    static const char* operands[] = {nullptr, "reg1", "reg2", "value1", "value2"};
    PyObject* rows = PyTuple_New(count);
    for (std::size_t i = 0; rows != nullptr && i < count; ++i) {
        const vm_operation_row& row = t::rows[i];
        // Grows by one for each operand in use, so a row using reg1 and value2 ends with ("reg1",
        // "value2"). Nobody else sees the tuple yet, as resizing requires.
        PyObject* args = PyTuple_New(0);
        for (vm_operand a : row.args) {
            if (args != nullptr && a != vm_operand::none) {
                PyObject* name = PyUnicode_FromString(operands[static_cast<int>(a)]);
                // A failed _PyTuple_Resize has already freed the tuple and set `args` to NULL, so
                // Py_CLEAR is then without effect; after a failed name it frees what was there.
                // Either way the null `args` makes `entry` null below.
                if (name == nullptr || _PyTuple_Resize(&args, PyTuple_GET_SIZE(args) + 1) < 0) {
                    Py_XDECREF(name);
                    Py_CLEAR(args);
                    break;
                }
                PyTuple_SET_ITEM(args, PyTuple_GET_SIZE(args) - 1, name);
            }
        }
        // "z" turns a null format into None, and "N" hands the operands' tuple over to the new
        // one.
        PyObject* entry =
            args ? Py_BuildValue("szN", kinds[static_cast<int>(row.kind)], row.format, args)
                 : nullptr;
        if (entry == nullptr) {
            Py_CLEAR(rows);
            break;
        }
        PyTuple_SET_ITEM(rows, i, entry);
    }
    return rows;
}

int add_constants(PyObject* module) {
    vm_listing_scan_options defaults;
    vm_listing_scan_defaults(&defaults);
    PyObject* fields = Py_BuildValue(
        "{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n}", "x86_code", offsetof(vm_instruction, x86_code), "kind",
        offsetof(vm_instruction, kind), "opcode", offsetof(vm_instruction, opcode), "reg1",
        offsetof(vm_instruction, reg1), "value1", offsetof(vm_instruction, value1), "reg2",
        offsetof(vm_instruction, reg2), "value2", offsetof(vm_instruction, value2), "extra",
        offsetof(vm_instruction, extra));
    // PyModule_AddObject takes the reference only when it succeeds, so on failure it is dropped
    // here. The same pattern holds for each object added below.
    if (fields == nullptr || PyModule_AddObject(module, "FIELD_OFFSETS", fields) < 0) {
        Py_XDECREF(fields);
        return -1;
    }
    PyObject* rows = operation_rows();
    if (rows == nullptr || PyModule_AddObject(module, "OPERATIONS", rows) < 0) {
        Py_XDECREF(rows);
        return -1;
    }
    PyObject* score = PyFloat_FromDouble(defaults.min_score);
    if (score == nullptr || PyModule_AddObject(module, "MIN_SCORE", score) < 0) {
        Py_XDECREF(score);
        return -1;
    }
    // Decided once, at import. None gets a reference of its own, because the module will take one
    // over.
    PyObject* decoder = x86_available() ? PyUnicode_FromString(vm_x86::zydis_sonames[0])
                                        : (Py_INCREF(Py_None), Py_None);
    if (decoder == nullptr || PyModule_AddObject(module, "X86_DECODER", decoder) < 0) {
        Py_XDECREF(decoder);
        return -1;
    }
    // Each call gives 0 or -1, and the bitwise or of them is -1 as soon as one failed. All of them
    // run in any case.
    return PyModule_AddIntConstant(module, "RECORD_SIZE", VM_LISTING_RECORD_SIZE) |
           PyModule_AddIntConstant(module, "MAX_LENGTH", VM_LISTING_MAX_LENGTH) |
           PyModule_AddIntConstant(module, "MIN_RECORDS", static_cast<long>(defaults.min_records)) |
           PyModule_AddIntConstant(module, "SCAN_PIECE_ALIGN", VM_LISTING_SCAN_PIECE_ALIGN) |
           PyModule_AddIntConstant(module, "KIND_NATIVE", vm_kind_native) |
           PyModule_AddIntConstant(module, "OPCODE_NATIVE", vm_opcode_native) |
           PyModule_AddStringConstant(module, "LIBRARY_VERSION", vm_listing_version());
}

}  // namespace

// Exported whatever the Python: before 3.9, PyMODINIT_FUNC leaves the
// visibility to the build's (hidden).
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native(void) {
    // Static types, as a header's initializer would make them.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&record_type), 1);
    // The types start out zeroed, with a reference count of 0. They need one reference of their
    // own before anything counts on them.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&records_type), 1);
    record_type.tp_name = "vm_listing.Record";
    record_type.tp_basicsize = sizeof(record_object);
    record_type.tp_dealloc = record_dealloc;
    record_type.tp_repr = record_repr;
    record_type.tp_hash = record_hash;
    record_type.tp_getattro = record_getattro;
    // Without Py_TPFLAGS_BASETYPE Python refuses subclasses, on which record_new and make_record
    // rely. Without the flag for garbage collection, PyObject_New and PyObject_Free are the
    // matching pair.
    record_type.tp_flags = Py_TPFLAGS_DEFAULT;
    record_type.tp_doc =
        "Record(offset, image, text=None)\n--\n\n"
        "One record of a buffer: its offset, its text as the listing prints it, and its "
        "fields. Made of its 32 bytes (or of its fields, in the record's order, x86_code "
        "first), at ``offset``; its text is listed when first read, unless given.";
    record_type.tp_richcompare = record_richcompare;
    record_type.tp_methods = record_methods;
    record_type.tp_getset = record_getset;
    record_type.tp_new = record_new;
    // No tp_new is set, and a static type based directly on object does not inherit one, so Python
    // code cannot make this iterator itself; records() is the one way to it.
    records_type.tp_name = "vm_listing._native.records";
    records_type.tp_basicsize = sizeof(records_object);
    records_type.tp_dealloc = records_dealloc;
    records_type.tp_flags = Py_TPFLAGS_DEFAULT;
    records_type.tp_iter = PyObject_SelfIter;
    records_type.tp_iternext = records_next;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&scanner_type), 1);
    scanner_type.tp_name = "vm_listing._native.Scanner";
    scanner_type.tp_basicsize = sizeof(scanner_object);
    scanner_type.tp_dealloc = scanner_dealloc;
    scanner_type.tp_flags = Py_TPFLAGS_DEFAULT;
    scanner_type.tp_doc =
        "Scanner(min_records, min_score, check): the library's scanner of input in pieces.";
    scanner_type.tp_methods = scanner_methods;
    scanner_type.tp_new = scanner_new;
    // Must follow all the assignments above, since it reads them to build each type's dictionary
    // and fill in inherited slots, and must come before any object of these types is made.
    if (PyType_Ready(&record_type) < 0 || PyType_Ready(&records_type) < 0 ||
        PyType_Ready(&scanner_type) < 0) {
        return nullptr;
    }
    // In the order of field_name, which differs from the order in no place: a name moved here
    // without the enum would make a field return another one's value.
    static const char* names[] = {"kind", "opcode", "reg1", "value1", "reg2", "value2", "extra"};
    for (int i = 0; i < 7; ++i) {
        interned[i] = PyUnicode_InternFromString(names[i]);
        if (interned[i] == nullptr) {
            return nullptr;
        }
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) {
        return nullptr;
    }
    // The module takes over one reference to each type. The types are static and need one that
    // stays, so each gets another first.
    Py_INCREF(&record_type);
    Py_INCREF(&scanner_type);
    if (PyModule_AddObject(module, "Record", reinterpret_cast<PyObject*>(&record_type)) < 0 ||
        PyModule_AddObject(module, "Scanner", reinterpret_cast<PyObject*>(&scanner_type)) < 0 ||
        add_constants(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
