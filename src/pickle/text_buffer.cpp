/*
 * Grows the buffer and turns its bytes into a str. The storage is either a str that obj_ owns and
 * data_ points into, or a heap block that data_ itself owns. Growing may move either one, so a
 * pointer taken from room() is stale once the buffer has grown.
 */
#include "pickle/text_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvel {

namespace {

bool all_ascii(const char* p, std::size_t n) noexcept {
    // The bytes are ORed together and bit 7 of each is tested once at the end: a single 0xC3
    // leaves its 0x80 in `seen` whatever surrounds it.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        seen |= w;
    }
    for (; i < n; ++i) {
        seen |= static_cast<unsigned char>(p[i]);
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

void TextBuffer::grow(std::size_t n) {
    std::size_t want = cap_ < 256 ? 256 : 2 * cap_;
    // Doubling can fall short of a large request: with cap_ 256, len_ 250 and n 300, 512 leaves
    // 262 bytes, so want becomes 550.
    if (want - len_ < n) {
        want = len_ + n;
    }
    if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2) {
        throw std::bad_alloc();
    }
    if (heap_) {
        void* const block = std::realloc(data_, want);
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<char*>(block);
        cap_ = want;
        return;
    }
    const auto size = static_cast<Py_ssize_t>(want);
    if (obj_ == nullptr) {
        obj_ = PyUnicode_New(size, 127);
    } else if (PyUnicode_Resize(&obj_, size) < 0) {
        // The object is left as it was; the text in it stays valid.
        PyErr_Clear();
        throw std::bad_alloc();
    }
    if (obj_ == nullptr) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(PyUnicode_DATA(obj_));
    cap_ = want;
}

PyObject* TextBuffer::release_str() {
    PyObject* result = nullptr;
    const auto size = static_cast<Py_ssize_t>(len_);
    if (len_ == 0) {
        result = PyUnicode_New(0, 0);
    } else if (obj_ != nullptr && all_ascii(data_, len_)) {
        // Bytes written are ASCII characters already; only the length is cut.
        if (PyUnicode_Resize(&obj_, size) == 0) {
            result = obj_;
            obj_ = nullptr;
        }
    } else {
        result = PyUnicode_DecodeUTF8(data_, size, nullptr);
    }
    // After the in-place path obj_ is already null, so the str handed out is not released here.
    free_storage();
    len_ = cap_ = 0;
    return result;
}

void TextBuffer::free_storage() noexcept {
    if (heap_) {
        std::free(data_);
    } else {
        Py_CLEAR(obj_);
    }
    data_ = nullptr;
}

}  // namespace orvel
