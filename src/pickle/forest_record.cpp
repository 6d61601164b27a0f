#include "pickle/forest_record.hpp"

#include "pickle/record_text.hpp"
#include "util/python.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvel {

namespace {

// U+1F183, which a template is unlikely to hold.
constexpr std::string_view kSeparator = "\xF0\x9F\x86\x83";
constexpr std::size_t kFields = 12;

}  // namespace

py::str serialize_forest_(const ForestStats& s) {
    static const char* const kFormat =
        "f1^{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}"
        "\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}"
        "\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}\xF0\x9F\x86\x83{}";
    // py::str of the template decodes strictly: a template that is not UTF-8
    // raises UnicodeDecodeError here and no record is produced.
    const py::str tpl(s.orvel_tpl);
    return py::str(kFormat).attr("format")(
        s.init_time_us, s.dio_bytes_r, s.dio_bytes_w, s.sio_bytes_r, s.sio_bytes_w,
        s.nio_bytes_r, s.nio_bytes_w, s.overhead_us, s.enabled ? 1 : 0,
        s.attach_timestamp ? 1 : 0, tpl, s.fast_fail ? 1 : 0);
}

// Everything is parsed into a local record first, so a failure installs or
// creates nothing.
ForestStats deserialize_forest_(const py::str& record) {
    const std::string_view text = utf8_view(record);

    const std::size_t caret = text.find('^');
    if (caret == std::string_view::npos) {
        throw std::invalid_argument("forest record has no '^' after its tag");
    }
    const auto pieces = split(text.substr(caret + 1), kSeparator);
    if (pieces.size() < kFields) {
        throw std::invalid_argument("forest record has " +
                                    std::to_string(pieces.size()) +
                                    " fields after '^', 12 needed");
    }

    ForestStats s;
    s.init_time_us = stoll_rule(pieces[0]);
    s.dio_bytes_r = stoll_rule(pieces[1]);
    s.dio_bytes_w = stoll_rule(pieces[2]);
    s.sio_bytes_r = stoll_rule(pieces[3]);
    s.sio_bytes_w = stoll_rule(pieces[4]);
    s.nio_bytes_r = stoll_rule(pieces[5]);
    s.nio_bytes_w = stoll_rule(pieces[6]);
    s.overhead_us = stoll_rule(pieces[7]);
    s.enabled = stoi_rule(pieces[8]) != 0;
    s.attach_timestamp = stoi_rule(pieces[9]) != 0;
    s.orvel_tpl.assign(pieces[10]);
    s.fast_fail = stoi_rule(pieces[11]) != 0;
    return s;
}

}  // namespace orvel
