#pragma once

#include <string_view>

namespace krova {

// Documents nest a few levels; a body of a million brackets would only cost
// time and memory to build before being thrown away.
inline constexpr int maxJsonDepth = 256;

// Whether the JSON text opens more than maxJsonDepth arrays and objects inside
// one another. Looks only at brackets outside strings, so it is cheap to ask
// before parsing.
[[nodiscard]] inline bool nestsTooDeep(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > maxJsonDepth)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

} // namespace krova
