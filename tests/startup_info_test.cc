// The start-up notice: which version rows an info box shows for a given
// last seen version, through a client that records its interface calls.
#include "jex_main.hh"

#include "buffer_utils.hh"
#include "client.hh"
#include "session.hh"

#include <gtest/gtest.h>

using namespace Jexmire;
using namespace Jexmire::test;

namespace
{

TEST(StartupInfo, RowsShownByLastSeenVersion)
{
    Session session;
    create_buffer_from_string("a", Buffer::Flags::None, "abc\n");
    std::vector<std::string> log;
    auto* ui = new RecordingUI{log};
    Client* client = session.client_manager.create_client(UniquePtr<UserInterface>{ui}, 0, "c", {},
                                                          {}, "a", {}, [](int) {});

    struct Case
    {
        int last_version;
        size_t lines; // headers, notes and one empty line per row
        const char* first_header;
        const char* absent; // a header that must not show, or null
    };
    const Case cases[] = {
        {0, 4 + 14 + 4, "• Development version", nullptr},
        {20260412, 2 + 4 + 2, "• Development version", "• Jexmire v2026.04.12"},
        {20260521, 1 + 1 + 1, "• Development version", "• Jexmire v2026.05.21"},
        {-1, 3, "• Development version", "• Jexmire v2025.06.03"},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.last_version);
        client->info_hide(true);
        client->redraw_ifn();
        log.clear();
        show_startup_info(*client, c.last_version);
        client->redraw_ifn();
        ASSERT_NE(std::find(log.begin(), log.end(), "info_show " + std::to_string(c.lines)),
                  log.end())
            << testing::PrintToString(log);
        EXPECT_EQ(ui->info_title.rfind("Jexmire ", 0), 0u);
        EXPECT_NE(ui->info_title.find(", more info at :doc changelog"), std::string::npos);
        EXPECT_EQ(ui->info_text.rfind(c.first_header, 0), 0u);
        if (c.absent)
        {
            EXPECT_EQ(ui->info_text.find(c.absent), std::string::npos);
        }
    }
    // Month and day keep their leading zeros.
    show_startup_info(*client, 0);
    client->redraw_ifn();
    EXPECT_NE(ui->info_text.find("• Jexmire v2025.06.03"), std::string::npos);
}

} // namespace
