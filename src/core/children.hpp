#pragma once

#include "util/pybind.hpp"

#include "core/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvel {

struct Node;
using NodePtr = Ref<Node>;

// The children of a node, in insertion order. A single child is kept inline:
// in a call tree most inner nodes have exactly one child (a chain of nested
// calls), and a heap array for each of them would cost an allocation per node.
// Holds no null pointer (the owner checks before adding), except for the
// moment a node releases its children.
class Children {
public:
    Children() noexcept {}
    Children(const Children& other) : Children() {
        reserve(other.size_);
        for (const NodePtr& n : other) {
            push_back(n);
        }
    }
    Children(Children&& other) noexcept { steal(other); }
    Children& operator=(const Children& other) { return *this = Children(other); }
    // The old children are released only after this list holds the new
    // ones: releasing one may run Python code (a __del__) that reads it.
    Children& operator=(Children&& other) noexcept {
        if (this != &other) {
            Children old(std::move(*this));
            steal(other);
        }
        return *this;
    }
    ~Children() {
        clear();
        release();
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    NodePtr* begin() noexcept { return data(); }
    NodePtr* end() noexcept { return data() + size_; }
    const NodePtr* begin() const noexcept { return data(); }
    const NodePtr* end() const noexcept { return data() + size_; }
    NodePtr& operator[](std::size_t i) noexcept { return data()[i]; }
    const NodePtr& operator[](std::size_t i) const noexcept { return data()[i]; }
    const NodePtr& front() const noexcept { return data()[0]; }

    void push_back(NodePtr n) {
        if (size_ == cap_) {
            grow();
        }
        new (data() + size_) NodePtr(std::move(n));
        ++size_;
    }

    void reserve(std::size_t want) {
        if (want <= cap_) {
            return;
        }
        if (want > kMaxSize) {
            throw std::length_error("too many children for one node");
        }
        // A reference is a plain pointer, so the array moves as bytes, and
        // the interpreter's allocator keeps small arrays without a header.
        NodePtr* fresh;
        if (cap_ == 1) {
            fresh = static_cast<NodePtr*>(PyMem_Malloc(want * sizeof(NodePtr)));
            if (fresh == nullptr) {
                throw std::bad_alloc();
            }
            if (size_ == 1) {
                std::memcpy(static_cast<void*>(fresh), &one_, sizeof(NodePtr));
            }
        } else {
            fresh = static_cast<NodePtr*>(PyMem_Realloc(heap_, want * sizeof(NodePtr)));
            if (fresh == nullptr) {
                throw std::bad_alloc();
            }
        }
        heap_ = fresh;
        cap_ = static_cast<std::uint32_t>(want);
    }

    // Drops every child for which `pred` holds, keeping the order of the rest.
    // The dropped children are released after the list is whole again (their
    // release may run Python code that reads it); if that cannot be arranged
    // for lack of memory, nothing is dropped and std::bad_alloc is thrown.
    template <typename Pred>
    void remove_if(Pred pred) {
        std::size_t drop = 0;
        for (const NodePtr& n : *this) {
            drop += pred(n) ? 1U : 0U;
        }
        if (drop == 0) {
            return;
        }
        Children dropped;
        dropped.reserve(drop);
        NodePtr* d = data();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (pred(d[i])) {
                dropped.push_back(std::move(d[i]));
            } else {
                if (kept != i) {
                    d[kept] = std::move(d[i]);
                }
                ++kept;
            }
        }
        truncate(kept);  // only emptied slots remain past `kept`
    }

    // Unlinks `child`: the last entry when it is that node (a node leaving its
    // parent as it closes nearly always is), else every entry that is.
    void remove(const NodePtr& child) {
        if (size_ != 0 && data()[size_ - 1] == child) {
            pop_back();
            return;
        }
        remove_if([&](const NodePtr& n) { return n == child; });
    }

    void pop_back() noexcept { truncate(size_ - 1); }
    void clear() noexcept { truncate(0); }

    std::vector<NodePtr> to_vector() const {
        return std::vector<NodePtr>(begin(), end());
    }

    void assign(std::vector<NodePtr>&& nodes) {
        Children fresh;
        fresh.reserve(nodes.size());
        for (NodePtr& n : nodes) {
            fresh.push_back(std::move(n));
        }
        *this = std::move(fresh);
    }

private:
    static constexpr std::uint32_t kMaxSize = 0xFFFFFFFFu;

    // Out of line, so that push_back stays small enough to inline. Doubling
    // from the inline slot gives a node with two children (each call of a
    // binary recursion) an array of two, not four.
    __attribute__((noinline)) void grow() {
        if (cap_ == kMaxSize) {
            throw std::length_error("too many children for one node");
        }
        reserve(cap_ > kMaxSize / 2 ? kMaxSize : cap_ * 2);
    }

    NodePtr* data() noexcept { return cap_ == 1 ? &one_ : heap_; }
    const NodePtr* data() const noexcept { return cap_ == 1 ? &one_ : heap_; }

    void truncate(std::size_t n) noexcept {
        NodePtr* d = data();
        while (size_ > n) {
            --size_;
            d[size_].~NodePtr();
        }
    }

    // Frees the heap array of an emptied list and returns to inline storage.
    void release() noexcept {
        if (cap_ != 1) {
            PyMem_Free(heap_);
            cap_ = 1;
        }
    }

    // Takes over `other`'s children; *this must be empty with inline storage.
    // An inline child moves by value, a heap array by pointer.
    void steal(Children& other) noexcept {
        if (other.cap_ == 1) {
            if (other.size_ == 1) {
                new (&one_) NodePtr(std::move(other.one_));
                other.one_.~NodePtr();
            }
        } else {
            heap_ = other.heap_;
        }
        size_ = other.size_;
        cap_ = other.cap_;
        other.size_ = 0;
        other.cap_ = 1;
    }

    // cap_ == 1: the single slot is `one_` (constructed while size_ == 1);
    // otherwise `heap_` points to cap_ slots, the first size_ constructed.
    union {
        NodePtr one_;
        NodePtr* heap_;
    };
    // 32-bit counts keep the list at two words.
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 1;
};

}  // namespace orvel
