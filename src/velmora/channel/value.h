#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velmora::channel {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// One value of the method channel's standard codec: none, bool, 64-bit integer,
// double, UTF-8 text, list, or map with text keys.
class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map>;

    Value() = default;
    Value(bool b) : data_(b) {}
    Value(int i) : data_(std::int64_t{i}) {}
    Value(std::int64_t i) : data_(i) {}
    Value(double d) : data_(d) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(List l) : data_(std::move(l)) {}
    Value(Map m) : data_(std::move(m)) {}

    bool isNone() const { return std::holds_alternative<std::monostate>(data_); }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&data_);
    }
    // The entry under key of a map value; nullptr for a missing key or a non-map.
    const Value* find(std::string_view key) const;

    // A readable form for diagnostics: texts quoted, lists in [], maps in {}.
    std::string describe() const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage data_;
};

}  // namespace velmora::channel
