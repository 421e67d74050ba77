// The daemon's status file, which --status reads: what the daemon writes reads back the same, and
// anything else is refused with a reason.
#include "daemon/main/status_file.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

TEST(StatusFileTest, WhatTheDaemonWritesReadsBack) {
    const DaemonStatus status{
        1797411600,
        true,
        {{22,
          {Audit::All,
           {{{"alice", "776fe058"}, {3, 1, 1797415205}}, {{"2", "99aa00ff"}, {}}},
           {1, 4, 1797415100}}},
         {2222, {Audit::Admitted, {{{"caf\xc3\xa9 \"1\"", "1a2b3c4d"}, {7, 0, 1797415000}}}, {}}}}};
    const std::string text = status_text(status);
    const auto read = read_status_text(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, status);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(read_status_text(status_text({})).value(), DaemonStatus{});
}

TEST(StatusFileTest, AnythingElseIsRefused) {
    const std::string good =
        R"({"started": 1, "table_owner": false, "ports": [{"port": 22, "audit": "all", )"
        R"("keys": [], "no_key": {"admitted": 0, "refused": 0, "last_admitted": null}}]})";
    ASSERT_TRUE(read_status_text(good));
    for (const std::string& text : {
             std::string(""),
             std::string("{\"started\": 1"),
             std::string(R"({"table_owner": false, "ports": []})"),
             std::string(R"({"started": -1, "table_owner": false, "ports": []})"),
             std::string(R"({"started": 1, "table_owner": "yes", "ports": []})"),
             std::string(R"({"started": 1, "table_owner": false, "ports": {}})").substr(0, 40),
             std::string(R"({"started": 1, "table_owner": false, "ports": [{"port": 22}]})"),
             std::string(R"({"started": 1, "table_owner": false, "ports": [22]})"),
             std::string(R"([{"started": 1, "table_owner": false, "ports": []}])"),
             [&] {
                 std::string odd = good;
                 odd.replace(odd.find("\"all\""), 5, "\"some\"");
                 return odd;
             }(),
             [&] {
                 std::string odd = good;
                 odd.replace(odd.find("22"), 2, "65536");
                 return odd;
             }(),
             [&] {
                 std::string odd = good;
                 odd.replace(odd.find("\"admitted\": 0"), 13, "\"admitted\": \"0\"");
                 return odd;
             }(),
         }) {
        EXPECT_FALSE(read_status_text(text)) << text;
    }
}

}  // namespace
}  // namespace halvoran
