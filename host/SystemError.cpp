#include "SystemError.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace qpk {

void ThrowLastError(const char* context) { ThrowSystemError(context, GetLastError()); }

void ThrowSystemError(const char* context, std::uint32_t code) {
    const std::error_code error(static_cast<int>(code), std::system_category());
    // The text is the context, a line break, then the category's description.
    // The library's constructors join the two with ": ", so the text is given
    // to the exception's runtime_error part, which what() returns.
    std::string text = context;
    text += "\r\n";
    text += error.message();
    std::system_error raised(error);
    static_cast<std::runtime_error&>(raised) = std::runtime_error(text);
    throw raised;
}

}  // namespace qpk
