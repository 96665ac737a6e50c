#include "SystemError.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>

using namespace qpk;

namespace {

// A system error as the launcher raises it: the code in the system category,
// and the text: the context, a line break, the category's description.
TEST(SystemError, CarriesTheCodeAndTheContextThenTheDescription) {
    const struct {
        const char* context;
        std::uint32_t code;
        void (*raise)();
    } cases[] = {
        {"Failed to write picture", ERROR_ACCESS_DENIED,
         [] {
             SetLastError(ERROR_ACCESS_DENIED);
             ThrowLastError("Failed to write picture");
         }},
        {"Failed to start installer", 0xC0000005u, [] { ThrowSystemError("Failed to start installer", 0xC0000005); }},
        {"Failed get file size", ERROR_FILE_NOT_FOUND,
         [] { ThrowSystemError("Failed get file size", ERROR_FILE_NOT_FOUND); }},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << c.context << ": no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(static_cast<std::uint32_t>(error.code().value()), c.code);
            EXPECT_EQ(error.code().category(), std::system_category());
            EXPECT_EQ(std::string(error.what()), std::string(c.context) + "\r\n" + error.code().message());
        }
    }
}

}  // namespace
