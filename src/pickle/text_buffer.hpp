// The buffer the record writers write into: bytes appended through a raw
// pointer after one capacity check per field or node, grown with realloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace orvel {

// A record of a large tree runs to tens of megabytes. std::string grows by
// allocating anew and copying, which touches every page twice over; realloc
// of a block that large moves its pages instead of their bytes. The hot
// writers ask for room once (`room`), write through the pointer and `commit`
// the new end, so that no append goes through a call.
class TextBuffer {
public:
    TextBuffer() = default;
    explicit TextBuffer(std::string_view text) { put(text); }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(other.data_), len_(other.len_), cap_(other.cap_) {
        other.data_ = nullptr;
        other.len_ = other.cap_ = 0;
    }
    TextBuffer& operator=(TextBuffer&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = other.data_;
            len_ = other.len_;
            cap_ = other.cap_;
            other.data_ = nullptr;
            other.len_ = other.cap_ = 0;
        }
        return *this;
    }
    ~TextBuffer() { std::free(data_); }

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

    [[gnu::noinline]] void grow(std::size_t n) {
        std::size_t want = cap_ < 256 ? 256 : 2 * cap_;
        if (want - len_ < n) {
            want = len_ + n;
        }
        void* const p = std::realloc(data_, want);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        data_ = static_cast<char*>(p);
        cap_ = want;
    }

    char* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace orvel
