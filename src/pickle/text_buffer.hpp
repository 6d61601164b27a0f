// The buffer the record writers write into: bytes appended through a raw
// pointer after one capacity check per field or node, kept in the Python
// str that the record becomes.
#pragma once

#include "util/pybind.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace orvel {

// A record of a large tree runs to tens of megabytes. std::string grows by
// allocating anew and copying, which touches every page twice over, and the
// str made from it at the end copies the text once more onto fresh pages.
// This buffer is an unshared one-byte str from the start, grown in place by
// the interpreter's resize (realloc, which moves the pages of a block that
// large instead of their bytes); a text that turns out to be ASCII, as almost
// every record is, becomes the str itself without a copy. The hot writers ask
// for room once (`room`), write through the pointer and `commit` the new
// end, so that no append goes through a call. The GIL is held throughout.
// A text that never becomes a str (one compared and dropped) is kept in a
// plain heap block instead (Backing::Heap), grown the same way.
class TextBuffer {
public:
    enum class Backing : bool { Str, Heap };

    explicit TextBuffer(Backing backing = Backing::Str)
        : heap_(backing == Backing::Heap) {}
    explicit TextBuffer(std::string_view text, Backing backing = Backing::Str)
        : TextBuffer(backing) {
        put(text);
    }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& other) noexcept
        : obj_(other.obj_),
          data_(other.data_),
          len_(other.len_),
          cap_(other.cap_),
          heap_(other.heap_) {
        other.obj_ = nullptr;
        other.data_ = nullptr;
        other.len_ = other.cap_ = 0;
    }
    TextBuffer& operator=(TextBuffer&& other) noexcept {
        if (this != &other) {
            free_storage();
            obj_ = other.obj_;
            data_ = other.data_;
            len_ = other.len_;
            cap_ = other.cap_;
            heap_ = other.heap_;
            other.obj_ = nullptr;
            other.data_ = nullptr;
            other.len_ = other.cap_ = 0;
        }
        return *this;
    }
    ~TextBuffer() { free_storage(); }

    // The text as a new str, leaving this buffer empty: the buffer's own
    // object when the text is ASCII, else the text decoded as UTF-8 (null
    // with the interpreter's error set when it is not UTF-8).
    PyObject* release_str();

    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    const char* data() const noexcept { return data_; }
    char* data() noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, len_}; }
    std::string str() const { return std::string(data_, len_); }

    // At least `n` writable bytes at the end; the text is unchanged.
    char* room(std::size_t n) {
        if (cap_ - len_ < n) {
            grow(n);
        }
        return data_ + len_;
    }
    // The end of the room: the bytes from data() + size() up to here may be
    // written before a commit.
    char* limit() noexcept { return data_ + cap_; }
    // The text now ends at `end`, a pointer into the room last asked for.
    void commit(char* end) noexcept { len_ = static_cast<std::size_t>(end - data_); }
    void truncate(std::size_t n) noexcept { len_ = n; }

    void put(char c) { *commit_room(1) = c; }
    void put(const char* p, std::size_t n) {
        char* const at = room(n);
        if (n != 0) {
            std::memcpy(at, p, n);
        }
        len_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    template <std::size_t N>
    void put(const char (&lit)[N]) {
        put(lit, N - 1);
    }

    friend bool operator==(const TextBuffer& a, const TextBuffer& b) noexcept {
        return a.view() == b.view();
    }

private:
    char* commit_room(std::size_t n) {
        char* const at = room(n);
        len_ += n;
        return at;
    }

    [[gnu::noinline]] void grow(std::size_t n);
    void free_storage() noexcept;

    PyObject* obj_ = nullptr;  // an unshared str of cap_ one-byte characters
    char* data_ = nullptr;     // its characters, or the heap block
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    bool heap_ = false;
};

}  // namespace orvel
