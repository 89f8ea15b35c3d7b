#include "json_text.h"

#include <string>

#include <text/json_string.h>

char* put_json_string(char* out, const char* text, std::size_t length) {
    return vm_json::put_json_string(out, text, length);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    const std::size_t at = out.size();
    out.resize(at + json_escape_room * text.size());
    out.resize(static_cast<std::size_t>(put_json_string(out.data() + at, text.data(), text.size()) -
                                        out.data()));
    out += '"';
}
