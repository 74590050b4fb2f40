// Loading modules: every way a module file can be wrong gives an error that names
// the file and the fault; the entry is the one the property list names.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace simhost;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// A module file that must not load. `what` doubles as the test's name, and `reason` is the part of
// the message that has to appear.
struct LoadCase {
    const char* what;
    std::string path;
    const char* reason;
};

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailure, NamesTheFileAndWhatIsWrong) {
    const LoadCase& k = GetParam();
    try {
        Module::load(k.path);
        // Reached only when the load succeeds. FAIL() records the failure and returns, so it does
        // not end up in the handler below. An exception of another type is not caught here and
        // fails the test as well.
        FAIL() << k.what << " loaded";
    } catch (const ModuleError& e) {
        // Path and reason must both stand in the one message, so that it is enough by itself to
        // find the file and the fault.
        EXPECT_THAT(e.what(), AllOf(HasSubstr(k.path), HasSubstr(k.reason))) << k.what;
    }
}

// The labels are used as test names unchanged, so they must keep to letters, digits and
// underscores. The "disagreeing" reason expects both values, the registered one first.
INSTANTIATE_TEST_SUITE_P(
    Modules, LoadFailure,
    ::testing::Values(
        LoadCase{"missing", simtest::fixturePath("fixture_nowhere"), "no such module file"},
        LoadCase{"no_property_list", simtest::fixturePath("fixture_no_pipl"), "no property list"},
        LoadCase{"disagreeing", simtest::fixturePath("fixture_mismatch"),
                 "category: registered \"Blur\", property list \"Test\""},
        LoadCase{"absent_entry", simtest::fixturePath("fixture_absent_entry"),
                 "does not export its entry \"AbsentEntry\""},
        LoadCase{"registers_twice", simtest::fixturePath("fixture_twice_register"),
                 "called registerEffect 2 times"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(Load, RejectsFilesThatAreNotModules) {
    const std::string path = ::testing::TempDir() + "not_a_module.kxfx";
    // The stream is a temporary, destroyed at the end of this statement, so the text is written
    // and the file closed before the load opens it.
    std::ofstream(path) << "plain text, not a library";
    // EXPECT instead of ASSERT, so the file is removed even when this check fails.
    EXPECT_THROW(Module::load(path), ModuleError);
    std::remove(path.c_str());
}

TEST(Load, ARefusedRegistrationFailsTheLoadWithItsCode) {
    LoadOptions options;
    // The answer the module gets when it registers its effect. A nonzero one must fail the load,
    // with the number in the message.
    options.registerAnswer = 17;
    try {
        Module::load(FIXTURE_GOOD_PATH, options);
        FAIL();
    } catch (const ModuleError& e) {
        EXPECT_THAT(e.what(), AllOf(HasSubstr(FIXTURE_GOOD_PATH), HasSubstr("answered 17")));
    }
    // And the export passes the answer back unchanged.
    const Module m = Module::load(FIXTURE_GOOD_PATH);
    int32_t calls = 0;
    // Registers a second time on a loaded module: the 23 handed in comes back as the result, and
    // the counter shows a single registration call.
    EXPECT_EQ(m.registerAgain(23, nullptr, &calls), 23);
    EXPECT_EQ(calls, 1);
}

TEST(Load, ResolvesTheEntryThePropertyListNames) {
    const Module m = Module::load(simtest::fixturePath("fixture_renamed_entry"));
    // Registration and property list agree on the name; the about call below then shows that the
    // entry found under it can really be called.
    EXPECT_EQ(m.registration().entryName, "FixtureEntry");
    EXPECT_EQ(m.propertyList().entryPoint, "FixtureEntry");
    Host host(m);
    EXPECT_EQ(host.about(), "QN Fixture v1");
}

TEST(Load, KeepsWhatRegistrationAndPropertyListSaid) {
    const Module m = Module::load(FIXTURE_GOOD_PATH);
    const Registration& r = m.registration();
    EXPECT_EQ(r.displayName, "QN Fixture");
    EXPECT_EQ(r.category, "Test");
    EXPECT_EQ(r.registerFlags, 8);
    EXPECT_EQ(r.supportUrl, "https://example.invalid/fixture");
    EXPECT_EQ(m.propertyList().versionA, 13);
    EXPECT_EQ(m.propertyList().versionB, 28);
    EXPECT_EQ(m.propertyList().capabilityFlags2, 0x08001400u);
}

// A path relative to the working folder, bare or through "..": the platform's
// loader is given the file meant, not one found on its own search path.
TEST(Load, TakesPathsRelativeToTheWorkingFolder) {
    // Made absolute before the working folder changes, because a relative fixture path would no
    // longer point to the file afterwards.
    const std::filesystem::path file = std::filesystem::absolute(FIXTURE_GOOD_PATH);
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path folder = file.parent_path();
    // Leaves the folder and comes back into it: for a file m in /a/b this gives ../b/m, which is
    // valid when the working folder is /a/b.
    const std::string up = (std::filesystem::path("..") / folder.filename() / file.filename()).string();
    for (const auto& [where, path] : {std::pair{folder, file.filename().string()}, std::pair{folder, up}}) {
        std::filesystem::current_path(where);
        try {
            const Module m = Module::load(path);
            Host host(m);
            EXPECT_EQ(host.about(), "QN Fixture v1") << path;
        } catch (const ModuleError& e) {
            // Recorded without leaving the loop, so the working folder, which the whole process
            // shares, is put back on the next line and the second path is still tried.
            ADD_FAILURE() << path << ": " << e.what();
        }
        std::filesystem::current_path(before);
    }
}

} // namespace

namespace {

// Each item of the identity is compared on its own, on values rather than texts.
TEST(CompareIdentity, EachItemDisagreesOnItsOwn) {
    // The two structures hold the same identity in a different order: the registration ends with
    // its flags and the URL, while the property list has the URL before the kind. The flags, 8,
    // have no counterpart in the values below.
    const Registration reg{"QN Vresk", "QN Vresk", "Distort", "MainEntry", 0x65464B54, 13, 28, 8,
                           "https://vresk.invalid/support"};
    const PropertyListIdentity listed{"QN Vresk", "QN Vresk", "Distort", "MainEntry",
                                      "https://vresk.invalid/support", 0x65464B54, 13, 28};
    struct Case {
        const char* item;
        // A plain function pointer is enough, since the lambdas capture nothing. Each one changes
        // a single item of the copy it is given.
        void (*change)(PropertyListIdentity&);
    };
    const Case cases[] = {
        {"display name", [](PropertyListIdentity& l) { l.displayName = "QN Vresk Pro"; }},
        {"match name", [](PropertyListIdentity& l) { l.matchName = "qn vresk"; }},
        {"category", [](PropertyListIdentity& l) { l.category = "Blur"; }},
        {"entry point", [](PropertyListIdentity& l) { l.entryPoint = "Main"; }},
        {"kind", [](PropertyListIdentity& l) { l.kind = 0x65464B55; }},
        {"number pair", [](PropertyListIdentity& l) { l.versionB = 29; }},
        {"support URL", [](PropertyListIdentity& l) { l.supportUrl.clear(); }},
    };
    // The unchanged pair must agree throughout; otherwise the single disagreements below would
    // prove nothing.
    for (const IdentityField& f : compareIdentity(reg, listed)) EXPECT_TRUE(f.agree) << f.item;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // A new copy for each case, so that changes do not pile up.
        PropertyListIdentity l = listed;
        c.change(l);
        const std::vector<IdentityField> fields = compareIdentity(reg, l);
        // Ties the table to the comparison: an item added to compareIdentity without a case here
        // fails the test.
        ASSERT_EQ(fields.size(), std::size(cases));
        // Exactly the changed item may disagree. The std::string makes this a comparison of text
        // instead of pointers.
        for (const IdentityField& f : fields) EXPECT_EQ(f.agree, f.item != std::string(c.item)) << f.item;
    }
    // Kinds that print alike ("????") still differ.
    Registration unprintable = reg;
    PropertyListIdentity other = listed;
    unprintable.kind = 0x01010101;
    other.kind = 0x02020202;
    // Index 4 relies on the order of the result: display name, match name, category, entry point,
    // kind.
    const IdentityField kind = compareIdentity(unprintable, other)[4];
    EXPECT_EQ(kind.registered, kind.listed);
    EXPECT_FALSE(kind.agree);
}

} // namespace
