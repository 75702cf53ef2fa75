// SPDX-License-Identifier: Apache-2.0
// Logging: every record carries module 5 and the location prefix.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "quarnel.h"

namespace {

using quarnel::test::LogCapture;

TEST(Logging, RecordCarriesPrefixAndModule)
{
    LogCapture log;
    uint8_t *blob = nullptr;
    uint32_t size = 0;
    uint8_t is64 = 0;
    // The capture must exist before this call, because the record under test is the one written
    // when the path cannot be opened and the call returns -1.
    ASSERT_EQ(-1, ReadFileSecurityInfo("/nonexistent/quarnel-file", &blob, &size, &is64));
    ASSERT_FALSE(log.Records().empty());
    const auto &r = log.Records().front();
    EXPECT_EQ(5, r.module);
    EXPECT_EQ(9, r.priority);
    EXPECT_EQ("verifywinsign.cpp", r.file);
    EXPECT_EQ("ReadFileSecurityInfo", r.function);
    EXPECT_GT(r.line, 0);
    // The line number comes from the record itself, so the check survives edits that move the
    // logging statement.
    EXPECT_EQ("verifywinsign.cpp." + std::to_string(r.line) + ".ReadFileSecurityInfo: " + r.message, r.text);
}

}  // namespace
