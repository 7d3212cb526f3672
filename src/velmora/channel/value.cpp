/*
 * Looks up entries in map values and renders values and error replies as text. Value::describe()
 * visits the stored alternative and recurses through lists and maps; ErrorReply::describe() uses
 * it for its details.
 */
#include "velmora/channel/value.h"

#include <fmt/format.h>

namespace velmora::channel {

const Value* Value::find(std::string_view key) const {
    const auto* map = get<Map>();
    if (!map) return nullptr;
    // Map's transparent comparator lets the string_view be searched without building a string.
    auto it = map->find(key);
    // The pointer refers into this value's own map, so it must not outlive that entry.
    return it == map->end() ? nullptr : &it->second;
}

std::string Value::describe() const {
    struct Describe {
        std::string operator()(std::monostate) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return fmt::format("{}", d); }
        // Quotes inside the text are not escaped, so the result is for reading, not parsing.
        std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
        std::string operator()(const List& l) const {
            std::string out = "[";
            for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i].describe();
            return out + "]";
        }
        std::string operator()(const Map& m) const {
            std::string out = "{";
            bool first = true;
            // Entries come out in key order, whatever order they were inserted in.
            for (const auto& [k, v] : m) {
                out += (first ? "" : ", ") + k + ": " + v.describe();
                first = false;
            }
            return out + "}";
        }
    };
    return std::visit(Describe{}, data_);
}

}  // namespace velmora::channel

#include "velmora/channel/channel.h"

namespace velmora::channel {

std::string ErrorReply::describe() const {
    return fmt::format("ChannelError({}, {}, {})", code, message, details.describe());
}

}  // namespace velmora::channel
