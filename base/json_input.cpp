#include "base/json_input.h"

#include <string>

namespace qel::base {

namespace {

// The library's document builder, with the bounds checked at every value before it is added. A
// bound passed ends the parse with JsonBoundsError; the document built so far is dropped.
class BoundedDocumentBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    BoundedDocumentBuilder(nlohmann::json& root, const JsonBounds& bounds) : Base(root, true), _bounds(bounds) {}

    bool null() { return _Element() && Base::null(); }
    bool boolean(bool value) { return _Element() && Base::boolean(value); }
    bool number_integer(number_integer_t value) { return _Element() && Base::number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return _Element() && Base::number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return _Element() && Base::number_float(value, text);
    }
    bool string(string_t& value) { return _Element() && Base::string(value); }
    bool binary(binary_t& value) { return _Element() && Base::binary(value); }
    bool key(string_t& value) { return _Element() && Base::key(value); }
    bool start_object(std::size_t elements) { return _Open() && Base::start_object(elements); }
    bool start_array(std::size_t elements) { return _Open() && Base::start_array(elements); }
    bool end_object() {
        --_depth;
        return Base::end_object();
    }
    bool end_array() {
        --_depth;
        return Base::end_array();
    }

private:
    bool _Element() {
        if (_bounds.maxElements != 0 && ++_elements > _bounds.maxElements) {
            throw JsonBoundsError("JSON document of more than " + std::to_string(_bounds.maxElements) + " elements");
        }
        return true;
    }

    bool _Open() {
        if (++_depth > _bounds.maxDepth) {
            throw JsonBoundsError("JSON nested deeper than " + std::to_string(_bounds.maxDepth) + " levels");
        }
        if (_bounds.maxContainers != 0 && ++_containers > _bounds.maxContainers) {
            throw JsonBoundsError("JSON document of more than " + std::to_string(_bounds.maxContainers) +
                                  " arrays and objects");
        }
        return _Element();
    }

    const JsonBounds& _bounds;
    std::size_t _depth = 0;
    std::size_t _elements = 0;
    std::size_t _containers = 0;
};

}  // namespace

nlohmann::json ParseJson(std::string_view text, const JsonBounds& bounds) {
    nlohmann::json document;
    BoundedDocumentBuilder builder(document, bounds);
    // Strict: nothing but white space may follow the value. Syntax errors throw from the builder.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    return document;
}

std::optional<nlohmann::json> TryParseJson(std::string_view text, const JsonBounds& bounds, std::string* reason) {
    try {
        return ParseJson(text, bounds);
    } catch (const std::exception& e) {
        if (reason != nullptr) {
            *reason = e.what();
        }
    }
    return std::nullopt;
}

}  // namespace qel::base
