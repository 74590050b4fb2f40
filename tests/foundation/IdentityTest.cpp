// Registration, the about text and global setup, as a host sees them.
#include "entry/Handlers.h"
#include "identity/Registration.h"

#include "ExpectedIdentity.h"
#include "TestFormatText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One call of the host's registration callback. The texts are copied into strings, so the record
// does not depend on how long the caller's pointers stay valid.
struct Registration {
    void* hostPtr;
    std::string displayName, matchName, category, entryName;
    int32_t kind, versionA, versionB, registerFlags;
    std::string supportUrl;
};

std::vector<Registration> registrations;
// The code the callback answers with, set by the test before each call.
KxErr registerResult = 0;

// Stands in for the host's callback. The texts are built straight from the pointers, so none of
// them may be null.
KxErr recordRegistration(void* hostPtr, const char* displayName, const char* matchName, const char* category,
                         const char* entryName, int32_t kind, int32_t versionA, int32_t versionB,
                         int32_t registerFlags, const char* supportUrl) {
    registrations.push_back({hostPtr, displayName, matchName, category, entryName, kind, versionA, versionB,
                             registerFlags, supportUrl});
    return registerResult;
}

TEST(Registration, PassesTheTenArgumentsOnceAndReturnsTheHostsCode) {
    int host = 0;
    for (KxErr code : {0, 1, -1, 516, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        registrations.clear();
        registerResult = code;
        EXPECT_EQ(PluginDataEntryFunction2(&host, &recordRegistration, 0x7FFF, -3), code);
        // One call is expected for failing codes too, so a refused registration must not be tried
        // again.
        ASSERT_EQ(registrations.size(), 1u);
        const Registration& r = registrations[0];
        EXPECT_EQ(r.hostPtr, &host);
        expected::vreskRegistration(r);
        // The decimal form of the 0x65464B54 already checked by the shared expectations.
        EXPECT_EQ(r.kind, 1699105620);
        EXPECT_EQ(r.registerFlags, 8);
        EXPECT_EQ(r.supportUrl.rfind("https://", 0), 0u) << r.supportUrl;
        EXPECT_LT(r.supportUrl.size(), 256u); // a Pascal string in the property list
    }
}

// A host output record whose every byte is a sentinel, to see what is written.
HostOutput sentinelOutput() {
    // Left uninitialised because the fill below sets every byte, padding included.
    HostOutput out;
    std::memset(&out, 0xA5, sizeof out);
    return out;
}

// Runs the about handler on a record whose message field already holds the given text, and returns
// the message read back. Only formatText is set in the utility table; the other entries stay null.
// The caller gets the whole record as well, to check its remaining fields.
std::string aboutWith(const std::string& before, HostOutput& out, KxErr& result) {
    UtilityTable utils{};
    utils.formatText = &testhost::formatText;
    HostInput in{};
    in.utils = &utils;
    out = sentinelOutput();
    std::memset(out.messageText, 0, sizeof out.messageText);
    // The field was zeroed first, so a shorter text is terminated. A 256-character text fills it
    // completely and leaves no terminator, which is the unterminated case below.
    before.copy(out.messageText, std::min(before.size(), sizeof out.messageText));
    // Resets the log so that the call count checked afterwards belongs to this run alone.
    testhost::formatTextLog() = {};
    result = vresk::writeAboutText(&in, &out);
    // The bounded length keeps the read inside the field even if no terminator was written.
    return std::string(out.messageText, strnlen(out.messageText, sizeof out.messageText));
}

// These lines come to 108 characters, which leaves 147 of the 255 for the host's own text. The
// overlong case therefore keeps 147 of its 255 x's.
const std::string aboutLines = "Halvorn 1.8.9\r"
                               "QN Vresk, v1.10  (Win x64)\r"
                               "Copyright 2026 Vresk developers.\r"
                               "\r"
                               "Vresks layer from point to point.";

TEST(AboutText, ComposesTheFiveLinesAndAppendsWhatTheHostLeft) {
    struct Case {
        const char* name;
        std::string before;
        std::string expected;
    };
    const std::string longText(300, 'x');
    const Case cases[] = {
        {"empty", "", aboutLines},
        // No separator: the host's text follows the description directly.
        {"short", "Hi", aboutLines + "Hi"},
        {"exactly to the limit", std::string(255 - aboutLines.size(), 'y'),
         aboutLines + std::string(255 - aboutLines.size(), 'y')},
        // Whatever passes 255 characters is cut.
        {"overlong", std::string(255, 'x'), (aboutLines + longText).substr(0, 255)},
        // The field is 256 bytes; a host that filled it without a terminator
        // still gets a text read no further than the field.
        {"unterminated", std::string(256, 'z'), (aboutLines + std::string(256, 'z')).substr(0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostOutput out;
        KxErr result = -1;
        const std::string text = aboutWith(c.before, out, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(text, c.expected);
        EXPECT_LE(text.size(), 255u);
        EXPECT_EQ(testhost::formatTextLog().calls, 1);
        // With this format the text travels as an argument, so a percent sign in it is not read as
        // a conversion.
        EXPECT_EQ(testhost::formatTextLog().lastFormat, "%s");
        // Nothing but the message is written.
        const HostOutput untouched = sentinelOutput();
        EXPECT_EQ(out.effectVersion, untouched.effectVersion);
        EXPECT_EQ(out.paramCount, untouched.paramCount);
        EXPECT_EQ(out.capabilityFlags, untouched.capabilityFlags);
        EXPECT_EQ(out.capabilityFlags2, untouched.capabilityFlags2);
    }
}

TEST(AboutText, UsesCarriageReturnsOnlyAndNoFinalSeparator) {
    HostOutput out;
    KxErr result = -1;
    const std::string text = aboutWith("", out, result);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.back(), '\r');
}

TEST(GlobalSetup, StoresTheVersionAndOrsTheCapabilityFlags) {
    struct Case {
        uint32_t version, flags, flags2;
        uint32_t expectedFlags, expectedFlags2;
    };
    // The starting flags tell a merge from other operations. With 0x40 already set, adding would
    // give 0x02000080 and a plain store would lose the 1 in the second word, while OR gives
    // 0x02000040 and 0x08001401.
    const Case cases[] = {
        {0, 0, 0, 0x02000040, 0x08001400},
        {0xFFFFFFFF, 0x00000001, 0x00000000, 0x02000041, 0x08001400},
        {0x12345678, 0x00000040, 0x00000001, 0x02000040, 0x08001401},
        {0x000D0600, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {0, 0x80000000, 0x00010000, 0x82000040, 0x08011400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The sentinel fill makes a stray write to the parameter count or the message visible in
        // the comparisons below.
        HostOutput out = sentinelOutput();
        out.effectVersion = c.version;
        out.capabilityFlags = c.flags;
        out.capabilityFlags2 = c.flags2;
        EXPECT_EQ(vresk::globalSetup(&out), 0);
        EXPECT_EQ(out.effectVersion, 0x000D0600u); // a plain store
        EXPECT_EQ(out.capabilityFlags, c.expectedFlags);
        EXPECT_EQ(out.capabilityFlags2, c.expectedFlags2);
        const HostOutput untouched = sentinelOutput();
        EXPECT_EQ(out.paramCount, untouched.paramCount);
        EXPECT_EQ(std::memcmp(out.messageText, untouched.messageText, sizeof out.messageText), 0);
    }
}

} // namespace
