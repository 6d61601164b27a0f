#pragma once

#include <cstddef>
#include <utility>

namespace orvel {

// A counted reference to an object that keeps its own count (a `refs` member,
// starting at zero) and is deleted with `delete` when the last reference goes.
// One pointer wide, with no separate count block: a tree holds one reference
// per node, so the count inside the node saves a block and a pointer per node.
//
// The count is not atomic. Every reference is made and dropped while holding
// the interpreter lock (the objects counted hold Python objects, so dropping
// the last reference needs the lock anyway), which orders the counts.
template <typename T>
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
    explicit Ref(T* p) noexcept : p_(p) { retain(); }
    Ref(const Ref& other) noexcept : p_(other.p_) { retain(); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // The old object is released after this reference holds the new one:
    // releasing it may run Python code that reads this reference.
    Ref& operator=(const Ref& other) noexcept {
        Ref(other).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    ~Ref() { release(); }

    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }
    void reset() noexcept { Ref().swap(*this); }

    T* get() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    long use_count() const noexcept { return p_ ? static_cast<long>(p_->refs) : 0; }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }
    friend bool operator!=(const Ref& a, const Ref& b) noexcept { return a.p_ != b.p_; }
    friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return !a.p_; }
    friend bool operator!=(const Ref& a, std::nullptr_t) noexcept { return a.p_; }
    friend bool operator==(std::nullptr_t, const Ref& a) noexcept { return !a.p_; }
    friend bool operator!=(std::nullptr_t, const Ref& a) noexcept { return a.p_; }

private:
    void retain() const noexcept {
        if (p_) {
            ++p_->refs;
        }
    }
    void release() noexcept {
        if (p_ && --p_->refs == 0) {
            delete p_;
        }
    }

    T* p_ = nullptr;
};

}  // namespace orvel
