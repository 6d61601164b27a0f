#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace orvel {

// A node's name: a handle on an immutable, reference-counted text block, so
// that the many nodes of a call tree that share a name share one block, and a
// copy is a count increment instead of an allocation. The text is followed by
// a NUL byte, so that it can be printed as a C string; whether it holds a
// comma is found once, when the block is made.
class Name {
public:
    Name() noexcept = default;
    explicit Name(std::string_view text) : block_(make(text)) {}
    Name(const Name& other) noexcept : block_(other.block_) { retain(); }
    Name(Name&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    Name& operator=(const Name& other) noexcept {
        Name(other).swap(*this);
        return *this;
    }
    Name& operator=(Name&& other) noexcept {
        Name(std::move(other)).swap(*this);
        return *this;
    }
    ~Name() { release(); }

    void swap(Name& other) noexcept { std::swap(block_, other.block_); }

    const char* data() const noexcept { return block_ ? block_->text : ""; }
    const char* c_str() const noexcept { return data(); }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    bool has_comma() const noexcept { return block_ != nullptr && block_->comma; }

    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }

    // True when both handles hold the same block (and so the same text).
    bool same_block(const Name& other) const noexcept { return block_ == other.block_; }

    friend bool operator==(const Name& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator==(std::string_view a, const Name& b) noexcept {
        return a == b.view();
    }
    friend bool operator==(const Name& a, const Name& b) noexcept {
        return a.block_ == b.block_ || a.view() == b.view();
    }
    friend bool operator!=(const Name& a, std::string_view b) noexcept {
        return !(a == b);
    }
    friend bool operator!=(std::string_view a, const Name& b) noexcept {
        return !(a == b);
    }
    friend bool operator!=(const Name& a, const Name& b) noexcept { return !(a == b); }

private:
    // The count is not atomic: names, like the nodes that hold them, are
    // only copied and dropped while holding the interpreter lock.
    struct Block {
        std::size_t count;
        std::size_t size;
        bool comma;
        char text[1];  // size bytes, then NUL
    };

    // The empty name needs no block.
    static Block* make(std::string_view text) {
        if (text.empty()) {
            return nullptr;
        }
        void* raw = ::operator new(offsetof(Block, text) + text.size() + 1);
        auto* b = static_cast<Block*>(raw);
        b->count = 1;
        b->size = text.size();
        b->comma = text.find(',') != std::string_view::npos;
        std::memcpy(b->text, text.data(), text.size());
        b->text[text.size()] = '\0';
        return b;
    }

    void retain() const noexcept {
        if (block_ != nullptr) {
            ++block_->count;
        }
    }

    void release() noexcept {
        if (block_ != nullptr && --block_->count == 0) {
            ::operator delete(block_);
        }
        block_ = nullptr;
    }

    Block* block_ = nullptr;
};

// The names made lately, found by a hash of the text, so that the nodes of a
// run of events with recurring names share blocks instead of each allocating
// its own. A miss makes a new block and evicts the slot's old one.
class NameCache {
public:
    const Name& get(std::string_view text) {
        Name& slot = slots_[slot_of(text)];
        if (slot != text) {
            slot = Name(text);
        }
        return slot;
    }

private:
    static constexpr unsigned kBits = 6;

    // Mixes the first and the last eight bytes and the length: names that
    // differ only in their middle share a slot, which costs a block, not a
    // wrong name.
    static std::size_t slot_of(std::string_view t) noexcept {
        const std::size_t n = t.size();
        if (n == 0) {
            return 0;
        }
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, t.data(), n < 8 ? n : 8);
        if (n > 8) {
            const std::size_t tail = n < 16 ? n - 8 : 8;
            std::memcpy(&b, t.data() + n - tail, tail);
        }
        std::uint64_t h = (a ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
    }

    std::array<Name, std::size_t{1} << kBits> slots_;
};

}  // namespace orvel
