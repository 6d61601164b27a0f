#include "pickle/literal.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace orvel {

// Returns a new reference, or null with a Python error set. Each text hashes to a single slot, and
// a miss replaces what the slot held. `data` must be ASCII: the lookup compares a code-point count
// with a byte count and reads the str's storage as one byte per character. Reader::str checks this
// before calling.
PyObject* StrMemo::get(const char* data, std::size_t n) {
    // Long texts are decoded afresh, without the cost of hashing them or keeping them alive in a
    // slot.
    if (n > kMaxLength) {
        return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(n), nullptr);
    }
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
    }
    py::object& slot = slots_[h % kSlots];
    if (slot) {
        PyObject* s = slot.ptr();
        // The length test comes first so that memcmp stays inside the cached str. Equal hashes
        // alone prove nothing, as different texts can share a slot.
        if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) == n &&
            std::memcmp(PyUnicode_DATA(s), data, n) == 0) {
            // The slot keeps its own reference; the caller needs another.
            Py_INCREF(s);
            return s;
        }
    }
    PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(n), nullptr);
    // A failed decode leaves the slot's earlier string in place.
    if (s != nullptr) {
        slot = py::reinterpret_borrow<py::object>(s);
    }
    return s;
}

namespace {

// Python's own parser refuses nesting much beyond this, with errors of its
// own; deeper texts go to ast.literal_eval so that they fail exactly as
// there. The bound also keeps this reader's recursion short.
constexpr int kMaxDepth = 100;

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is no hex digit, which hex_escape takes as failure.
inline int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Encodes any code point up to 0x10FFFF, lone surrogates included (they come
// from \ud800-style escapes and are decoded back with "surrogatepass").
void append_utf8(std::string& out, unsigned cp) {
    // The lead byte tells the length, and each later byte carries six bits. For 0xE9, 0xE9 >> 6 is
    // 3 and the low six bits are 0x29, giving C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Takes over a new reference from the C API. A null means the call failed; its error is cleared
// here because the read falls back instead of raising.
py::object steal(PyObject* o) {
    if (o == nullptr) {
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(o);
}

// Every reading function returns a null object when the text is not one of
// the forms handled here; the whole text then goes to ast.literal_eval.
class Reader {
public:
    // The characters are not copied, so the text must outlive the reader. It need not end in a
    // NUL, which is why reads are checked against `end`.
    Reader(const char* begin, const char* end, StrMemo* memo)
        : p_(begin), end_(end), memo_(memo) {}

    // Expects the cursor on '{', as both callers have checked. The separators must be exactly ": "
    // and ", ", so {1:2} and {1: 2,} are refused though Python allows them. A repeated key keeps
    // its first key object and takes the last value: {1: 'a', True: 'b'} becomes {1: 'b'}.
    py::object dict() {
        if (!enter()) {
            return {};
        }
        ++p_;  // '{'
        py::object d = steal(PyDict_New());
        if (!d) {
            return {};
        }
        if (at('}')) {
            ++p_;
            return leave(std::move(d));
        }
        while (true) {
            py::object k = value();
            if (!k || !take2(':', ' ')) {
                return {};
            }
            py::object v = value();
            if (!v) {
                return {};
            }
            // Keys are builtin literals, so hashing runs no user code; an
            // unhashable key (a list) fails here and literal_eval reports it.
            if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) {
                PyErr_Clear();
                return {};
            }
            if (at('}')) {
                ++p_;
                return leave(std::move(d));
            }
            if (!take2(',', ' ')) {
                return {};
            }
        }
    }

    // False when text remains after the closing brace, which makes read_dict_literal reject the
    // whole.
    bool done() const noexcept { return p_ == end_; }

private:
    // The next unread character; it may equal end_, so it is tested before being read.
    const char* p_;
    const char* const end_;
    StrMemo* const memo_;
    // Containers now open, counted across dict, list and tuple together.
    int depth_ = 0;

    bool at(char c) const noexcept { return p_ < end_ && *p_ == c; }

    // Consumes both characters or neither.
    bool take2(char a, char b) noexcept {
        if (end_ - p_ >= 2 && p_[0] == a && p_[1] == b) {
            p_ += 2;
            return true;
        }
        return false;
    }

    // The hundredth open container passes and the next is refused. Failing paths do not lower the
    // count again, since the reader is not used after a failure.
    bool enter() noexcept { return ++depth_ <= kMaxDepth; }

    py::object leave(py::object o) noexcept {
        --depth_;
        return o;
    }

    // One character is enough to choose the form. Names such as nan, inf or set() match no case
    // and yield null.
    py::object value() {
        if (p_ >= end_) {
            return {};
        }
        switch (*p_) {
            case '{':
                return dict();
            case '[':
                return list();
            case '(':
                return tuple();
            case '\'':
            case '"':
                return str();
            case 'b':
                // Steps over the 'b' because bytes() expects the cursor on the quote.
                if (end_ - p_ >= 2 && (p_[1] == '\'' || p_[1] == '"')) {
                    ++p_;
                    return bytes();
                }
                return {};
            case 'T':
                return word("True", Py_True);
            case 'F':
                return word("False", Py_False);
            case 'N':
                return word("None", Py_None);
            case '-':
                // The sign counts only directly before a digit, so -inf and "- 1" are refused.
                // number() then sees the digits without the sign.
                if (end_ - p_ >= 2 && is_digit(p_[1])) {
                    ++p_;
                    return number(true);
                }
                return {};
            default:
                if (is_digit(*p_)) {
                    return number(false);
                }
                return {};
        }
    }

    // The caller checks what follows, so "Truex" or "None1" never pass.
    py::object word(std::string_view w, PyObject* obj) {
        if (static_cast<std::size_t>(end_ - p_) >= w.size() &&
            std::string_view(p_, w.size()) == w) {
            p_ += w.size();
            return py::reinterpret_borrow<py::object>(obj);
        }
        return {};
    }

    // Works as dict() does, with the cursor on '[' at entry and the same strict ", " between
    // items.
    py::object list() {
        if (!enter()) {
            return {};
        }
        ++p_;  // '['
        py::object l = steal(PyList_New(0));
        if (!l) {
            return {};
        }
        if (at(']')) {
            ++p_;
            return leave(std::move(l));
        }
        while (true) {
            py::object v = value();
            // On a null value there is no error to clear; the call below is for a failed append.
            if (!v || PyList_Append(l.ptr(), v.ptr()) < 0) {
                PyErr_Clear();
                return {};
            }
            if (at(']')) {
                ++p_;
                return leave(std::move(l));
            }
            if (!take2(',', ' ')) {
                return {};
            }
        }
    }

    // "()", "(x,)" and "(x, y, ...)"; a parenthesised "(x)" is not a tuple
    // and goes to literal_eval like any other unusual form.
    py::object tuple() {
        if (!enter()) {
            return {};
        }
        ++p_;  // '('
        if (at(')')) {
            ++p_;
            return leave(steal(PyTuple_New(0)));
        }
        // The first item is read apart from the rest because what follows its comma decides the
        // form: ')' ends a one-item tuple, a space promises more.
        py::object first = value();
        if (!first || !at(',')) {
            return {};
        }
        ++p_;
        if (at(')')) {
            ++p_;
            return leave(steal(PyTuple_Pack(1, first.ptr())));
        }
        if (!at(' ')) {
            return {};
        }
        ++p_;
        // The length is not known in advance, so items gather in a list that is turned into a
        // tuple at the end. In (1, 2) the 1 is already stored when the loop reads 2.
        py::object items = steal(PyList_New(0));
        if (!items || PyList_Append(items.ptr(), first.ptr()) < 0) {
            PyErr_Clear();
            return {};
        }
        while (true) {
            py::object v = value();
            if (!v || PyList_Append(items.ptr(), v.ptr()) < 0) {
                PyErr_Clear();
                return {};
            }
            if (at(')')) {
                ++p_;
                return leave(steal(PyList_AsTuple(items.ptr())));
            }
            if (!take2(',', ' ')) {
                return {};
            }
        }
    }

    // Reads `digits` hex digits into a code point; -1 when they are not there.
    // The escapes str and bytes literals share that stand for one character;
    // false for any other.
    static bool simple_escape(char e, std::string& buf) {
        switch (e) {
            case '\\':
            case '\'':
            case '"':
                buf += e;
                return true;
            case 'n':
                buf += '\n';
                return true;
            case 'r':
                buf += '\r';
                return true;
            case 't':
                buf += '\t';
                return true;
            default:
                return false;
        }
    }

    // Reads `digits` hex digits into a code point; -1 when they are not there.
    long hex_escape(int digits) noexcept {
        // The cursor moves only when all the digits are present and valid. The digits e9 give 14 *
        // 16 + 9 = 233.
        if (end_ - p_ < digits) {
            return -1;
        }
        long cp = 0;
        for (int i = 0; i < digits; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) {
                return -1;
            }
            cp = cp * 16 + h;
        }
        p_ += digits;
        return cp;
    }

    py::object str() {
        const char quote = *p_++;
        const char* const start = p_;
        std::string buf;
        bool escaped = false;
        bool surrogate = false;
        bool ascii = true;
        while (true) {
            if (p_ >= end_) {
                return {};
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == static_cast<unsigned char>(quote)) {
                break;
            }
            if (c == '\\') {
                if (!escaped) {
                    buf.assign(start, p_);
                    escaped = true;
                }
                ++p_;
                if (p_ >= end_) {
                    return {};
                }
                const char e = *p_++;
                if (simple_escape(e, buf)) {
                    continue;
                }
                long cp = 0;
                switch (e) {
                    case 'x':
                        cp = hex_escape(2);
                        break;
                    case 'u':
                        cp = hex_escape(4);
                        break;
                    case 'U':
                        cp = hex_escape(8);
                        break;
                    default:
                        return {};
                }
                if (cp < 0 || cp > 0x10FFFF) {
                    return {};
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    surrogate = true;
                }
                append_utf8(buf, static_cast<unsigned>(cp));
                continue;
            }
            // Raw control characters are never written by repr; leave them
            // (and the tokenizer's view of line ends) to literal_eval.
            if (c < 0x20 || c == 0x7F) {
                return {};
            }
            if (c >= 0x80) {
                ascii = false;
            }
            if (escaped) {
                buf += static_cast<char>(c);
            }
            ++p_;
        }
        const char* data = escaped ? buf.data() : start;
        const auto size = escaped ? static_cast<Py_ssize_t>(buf.size())
                                  : static_cast<Py_ssize_t>(p_ - start);
        ++p_;  // closing quote
        if (memo_ != nullptr && !escaped && ascii) {
            return steal(memo_->get(data, static_cast<std::size_t>(size)));
        }
        const char* errors = surrogate ? "surrogatepass" : nullptr;
        return steal(PyUnicode_DecodeUTF8(data, size, errors));
    }

    py::object bytes() {
        const char quote = *p_++;
        std::string buf;
        while (true) {
            if (p_ >= end_) {
                return {};
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == static_cast<unsigned char>(quote)) {
                break;
            }
            if (c == '\\') {
                ++p_;
                if (p_ >= end_) {
                    return {};
                }
                const char e = *p_++;
                if (simple_escape(e, buf)) {
                    continue;
                }
                switch (e) {
                    case 'x': {
                        const long b = hex_escape(2);
                        if (b < 0) {
                            return {};
                        }
                        buf += static_cast<char>(b);
                        continue;
                    }
                    default:
                        return {};
                }
            }
            // Bytes literals hold ASCII only; repr escapes everything else.
            if (c < 0x20 || c >= 0x7F) {
                return {};
            }
            buf += static_cast<char>(c);
            ++p_;
        }
        ++p_;  // closing quote
        const auto size = static_cast<Py_ssize_t>(buf.size());
        return steal(PyBytes_FromStringAndSize(buf.data(), size));
    }

    // Digits as repr writes them: an int without leading zeros, or a float
    // with a fraction and/or an exponent. literal_eval reads "-x" as the
    // negation of x, and so does this.
    py::object number(bool negative) {
        const char* const s = p_;
        // Refuses 007 and 01.5 while 0 and 0.5 pass.
        if (*p_ == '0' && end_ - p_ >= 2 && is_digit(p_[1])) {
            return {};
        }
        // Stops at the first other character and leaves it to the caller, which wants a separator
        // or a closing bracket; 1_000 and 2j fail there.
        while (p_ < end_ && is_digit(*p_)) {
            ++p_;
        }
        bool is_float = false;
        if (at('.')) {
            is_float = true;
            ++p_;
            while (p_ < end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        if (at('e') || at('E')) {
            is_float = true;
            ++p_;
            if (at('+') || at('-')) {
                ++p_;
            }
            // An exponent needs a digit: 1e+16 passes, 1e and 1e+ do not.
            if (!(p_ < end_ && is_digit(*p_))) {
                return {};
            }
            while (p_ < end_ && is_digit(*p_)) {
                ++p_;
            }
        }
        if (is_float) {
            // The compiler reads float literals with PyOS_string_to_double;
            // from_chars is correctly rounded too and gives the same double.
            // Out-of-range texts (1e999 is inf, 1e-999 is 0.0) and anything
            // from_chars does not take whole go to PyOS_string_to_double.
            double v = 0.0;
            const auto r = std::from_chars(s, p_, v);
            if (r.ec != std::errc() || r.ptr != p_) {
                // PyOS_string_to_double needs a NUL-terminated string, which the input does not
                // promise.
                const std::string text(s, p_);
                v = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
                // -1.0 is the error signal. The text here has no sign, so it cannot be a genuine
                // result.
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return {};
                }
            }
            // Negating the double keeps the sign of zero, so -0.0 reads back as -0.0.
            return steal(PyFloat_FromDouble(negative ? -v : v));
        }
        const auto nd = p_ - s;
        // Eighteen digits stay below 10^18, well within long long, so neither the sum nor its
        // negation overflows. Nineteen digits could exceed the range.
        if (nd <= 18) {
            long long v = 0;
            // For 42, v goes from 0 to 4, then to 4 * 10 + 2 = 42.
            for (const char* q = s; q < p_; ++q) {
                v = v * 10 + (*q - '0');
            }
            return steal(PyLong_FromLongLong(negative ? -v : v));
        }
        // Big ints: PyLong_FromString applies the interpreter's digit limit
        // just as the compiler does; over it, literal_eval gives the error.
        const std::string text(s, p_);
        py::object v = steal(PyLong_FromString(text.c_str(), nullptr, 10));
        if (!v || !negative) {
            return v;
        }
        // Yields a new object; `v` releases the positive one on return.
        return steal(PyNumber_Negative(v.ptr()));
    }
};

}  // namespace

// Returns a new reference the caller must own, or null with no Python error set. The first
// character must be '{', so leading spaces already send the text elsewhere.
PyObject* read_dict_literal(std::string_view text, StrMemo* memo) {
    if (text.empty() || text.front() != '{') {
        return nullptr;
    }
    Reader r(text.data(), text.data() + text.size(), memo);
    py::object d = r.dict();
    if (!d || !r.done()) {
        return nullptr;
    }
    // Gives up ownership without lowering the reference count; otherwise `d` would free the dict
    // on return.
    return d.release().ptr();
}

}  // namespace orvel
