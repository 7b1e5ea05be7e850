#include "support/json.hpp"

#include <algorithm>

namespace tarnik {

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string invalid_type_text(const Json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
        case Json::value_t::boolean:
            what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            what = "integer `" + found.dump() + "`";
            break;
        case Json::value_t::number_float:
            what = "floating point `" + found.dump() + "`";
            break;
        case Json::value_t::array:
            what = "sequence";
            break;
        case Json::value_t::object:
            what = "map";
            break;
        default:
            what = found.type_name();
            break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string to_ascii_json(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace tarnik
