// What the pages carry beyond the command table: qpk-serve(1) is all an
// operator of the service reads.

#include <gtest/gtest.h>

#include "Commands.h"
#include "Config.h"
#include "Manual.h"
#include "Pages.h"

namespace qpk::docs {
namespace {

// The pages stand alone: none sends the reader elsewhere in the sources, and
// qpk-serve(1) carries every member of the configuration file and what the
// service needs, in sections of their own.
TEST(Docs, PagesStandAlone) {
    std::string serve;
    for (const PageNotes& notes : AllNotes()) {
        const Command* command = nullptr;
        for (const Command* candidate : AllCommands())
            if (candidate->name == notes.name) command = candidate;
        const std::string page = notes.name.empty() ? ToolPage(notes, AllCommands(), "9.9.9", "2000-01-01")
                                                    : CommandPage(*command, notes, "9.9.9", "2000-01-01");
        EXPECT_EQ(page.find("README"), std::string::npos) << notes.name;
        if (notes.name == "serve") serve = page;
    }
    const std::size_t configuration = serve.find(".SH \"CONFIGURATION FILE\"");
    const std::size_t service = serve.find(".SH \"THE SERVICE\"");
    ASSERT_NE(configuration, std::string::npos);
    ASSERT_NE(service, std::string::npos);
    const std::string members = serve.substr(configuration, service - configuration);
    for (const std::string& member : serve::ConfigMembers())
        EXPECT_NE(members.find(member), std::string::npos) << member;
    const std::string text = serve.substr(service);
    for (const char* needed : {"qpk\\-serve", "/etc/qpk/serve/keys", "0640", "/home", "/var/log/qpk\\-serve",
                               "systemctl reload", "journalctl", "drainTimeout"})
        EXPECT_NE(text.find(needed), std::string::npos) << needed;
}

}  // namespace
}  // namespace qpk::docs
