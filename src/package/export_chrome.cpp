// Chrome Trace Event JSON: a begin and an end event per node, in tree order.
#include "package/export_formats.hpp"

#include "package/export_json.hpp"

namespace orvel::package::exporting {

namespace {

struct ChromeWriter {
    std::string& out;
    std::string pidtid;  // ,"pid":P,"tid":T
    bool first;
    std::size_t count = 0;

    void sep() {
        if (!first) {
            out += ",\n";
        }
        first = false;
    }

    void enter(const Span& s) {
        sep();
        out += "{\"ph\":\"B\",\"name\":";
        append_json_string(out, s.node->name);
        out += pidtid;
        out += ",\"ts\":";
        append_us(out, s.start);
        PyObject* extra = s.node->extra.ptr();
        const bool has_extra =
            extra != nullptr && PyDict_Check(extra) && PyDict_GET_SIZE(extra) != 0;
        if (has_extra || s.open) {
            out += ",\"args\":{";
            const std::size_t n = has_extra ? append_json_members(out, extra) : 0;
            if (s.open) {
                out +=
                    n != 0 ? ",\"orvel.unfinished\":true" : "\"orvel.unfinished\":true";
            }
            out += '}';
        }
        out += '}';
        ++count;
    }

    void leave(const Span& s) {
        sep();
        out += "{\"ph\":\"E\"";
        out += pidtid;
        out += ",\"ts\":";
        append_us(out, s.end);
        out += '}';
    }
};

}  // namespace

std::size_t chrome_events(std::string& out, const Source& src, long long pid,
                          long long tid, bool first) {
    ChromeWriter w{out, {}, first};
    w.pidtid = ",\"pid\":";
    append_int(w.pidtid, pid);
    w.pidtid += ",\"tid\":";
    append_int(w.pidtid, tid);
    walk(src.root, src.open, src.now_ns, w);
    return w.count;
}

}  // namespace orvel::package::exporting
