#pragma once

#include <algorithm>
#include <iterator>

namespace krova {

// Whether a header's name or value holds a character that ends the header line
// there: what follows would be read as another header that nobody wrote.
template <typename Bytes> [[nodiscard]] bool breaksHeaderLine(const Bytes &text)
{
    return std::any_of(std::begin(text), std::end(text),
        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

} // namespace krova
