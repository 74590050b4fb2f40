// The validator passes the real module and rejects each faulty one by the check
// meant for its fault, and only from the level that adds that check.
#include "validator/Validator.h"

#include <gtest/gtest.h>

#ifdef VRESK_CLI_TESTS
#include "support/Run.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// The name is the part of the file name after "faulty_": faulty("leak_suite") gives
// FAULTY_DIR/faulty_leak_suite.kxfx. The same word serves as the test's name further down.
std::string faulty(const std::string& name) { return std::string(FAULTY_DIR) + "/faulty_" + name + ".kxfx"; }
std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/fixture_" + name + ".kxfx"; }

// The default seed of 1 keeps the table-driven tests on the same random choices from run to run.
// Leaving out the filter asks for the whole level instead of chosen checks.
validator::Options options(const std::string& module, int strictness, const std::string& only = {},
                           uint64_t seed = 1) {
    validator::Options o;
    o.modulePath = module;
    o.strictness = strictness;
    o.only = only;
    o.seed = seed;
    o.threads = 4;
    return o;
}

// One "name: detail" line for each failed check, and an empty string when none failed. It keeps
// the message of a failed expectation down to the checks that matter.
std::string failures(const validator::Summary& s) {
    std::string out;
    for (const auto& c : s.checks)
        if (!c.passed) out += c.name + ": " + c.detail + '\n';
    return out;
}

// ------------------------------------------------------- sound modules

TEST(Validator, RealModulePassesAtEveryLevel) {
    std::ostringstream out;
    const validator::Summary s = validator::validate(options(VRESK_MODULE_PATH, 10), out);
    EXPECT_TRUE(s.ok()) << out.str();
    // Every level contributed: identity, renders, values, refusals, threads, soak.
    for (const char* name : {"load", "about", "render smart float high quality", "worlds plain 16-bit", "paths agree float",
                             "random values 8-bit", "extremes float", "refusals smart render 16-bit hq",
                             "suites render float", "host records 8-bit", "threads 16-bit", "soak"})
        EXPECT_NE(s.find(name), nullptr) << name;
    // Floors, not exact counts: at least 150 parameter sets and 3000 commands. Added checks leave
    // the test passing, while a run that did too little work fails even though s.ok() holds.
    EXPECT_GE(s.parameterSets, 3u * 50u);
    EXPECT_GE(s.commands, 3000u);
}

TEST(Validator, ShimThatOnlyForwardsPasses) {
    // The faulty modules' shim itself is sound: their rejections are their faults'.
    std::ostringstream out;
    const validator::Summary s = validator::validate(options(faulty("faithful"), 10), out);
    EXPECT_TRUE(s.ok()) << out.str();
}

TEST(Validator, HostRecordChecksAcceptAModulesOwnFailureCodes) {
    // Failing with its own code where Vresk answers ErrInternal breaks no rule of
    // the host's: the record checks judge failure and success, not the code.
    std::ostringstream out;
    // The filter may be shorter than a check's name: "host records" selects "host records float".
    const validator::Summary s = validator::validate(options(faulty("own_codes"), 7, "host records"), out);
    EXPECT_TRUE(s.ok()) << out.str();
    // A passing summary alone would not show that the filter selected this check, so its presence
    // is tested too.
    EXPECT_NE(s.find("host records float"), nullptr) << out.str();
}

// ------------------------------------------------------ faulty modules

struct Rejection {
    // Completes the file name in faulty() and is also the test's name, so it must be unique in the
    // table and hold only letters, digits and underscores.
    const char* module;
    int strictness;     // the level that adds the check
    // May be shorter than the check's name: "render plain 8-bit" is run, and "render plain 8-bit
    // normal" is the result that is judged.
    const char* only;   // the checks to run
    const char* check;  // the check that must fail
    // Looked up as a substring, so a stable fragment such as "still held" is enough and the
    // varying parts of the report can be left out.
    const char* detail; // part of its report
};

// Each row feeds both Rejects tests and counts toward the family coverage test below. A new row
// therefore needs a module in FAULTY_DIR that fails at its level and, for levels 2 to 9, passes
// the whole level below.
const Rejection Rejections[] = {
    {"leak_suite", 3, "render plain 8-bit", "render plain 8-bit normal", "\"PF World Suite\" version 2 still held"},
    {"skip_checkin", 3, "render plain 8-bit", "render plain 8-bit normal", "checked out and not checked in"},
    {"write_past_row", 3, "render smart 16-bit", "render smart 16-bit normal", "written outside"},
    {"returns_nan", 3, "render plain float", "render plain float normal", "is NaN"},
    {"name_mismatch", 1, "load", "load", "registration disagrees with the property list"},
    {"ignores_failure", 7, "refusals render 8-bit", "refusals render 8-bit", "returned 0, expected 71"},
    {"leaks_on_failure", 7, "refusals smart render 8-bit", "refusals smart render 8-bit", "still held"},
    {"global_state", 9, "threads 8-bit", "threads 8-bit", "differs from the serial run"},
    {"soak_leak", 10, "soak", "soak", "still held"},
    {"about_overflow", 1, "about", "about", "not terminated within 256 bytes"},
    {"version_mismatch", 1, "global setup", "global setup", "global setup reports version 0x000D8600"},
    {"extreme_value", 5, "extremes 8-bit", "extremes 8-bit", "written outside"},
    {"smart_differs", 3, "paths agree 16-bit", "paths agree 16-bit", "the plain and the smart render disagree"},
    {"hides_refusal", 1, "registration", "registration", "a refused registration returned 0 instead of the host's code"},
    {"url_mismatch", 1, "property list", "property list", "registered support URL \"https://faulty.invalid/support\""},
    {"params_write_version", 1, "parameter setup", "parameter setup", "wrote fields other than the parameter count"},
    {"answers_unknown", 1, "ignored commands", "ignored commands", "command 2: the effect wrote its output record"},
    {"thin_world_overrun", 3, "worlds plain 8-bit", "worlds plain 8-bit", "written outside"},
    {"near_point_overrun", 5, "random values 16-bit", "random values 16-bit", "written outside"},
    {"trusts_error_table", 7, "suites render 8-bit", "suites render 8-bit", "an error code with a table"},
    {"writes_when_failing", 7, "host records float", "host records float",
     "render without a suite broker: the output was written by a failed render"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Rejection. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.module << " at strictness " << r.strictness; }

class Rejects : public testing::TestWithParam<Rejection> {};

// A failed summary is not enough, since another check could have caused it. The test therefore
// finds the named check, requires that it failed, and matches its report against the fault's own
// wording.
TEST_P(Rejects, ByTheCheckMeantForTheFault) {
    const Rejection& r = GetParam();
    std::ostringstream out;
    const validator::Options o = options(faulty(r.module), r.strictness, r.only);
    const validator::Summary s = validator::validate(o, out);
    EXPECT_FALSE(s.ok());
    const validator::CheckResult* c = s.find(r.check);
    // find() gives null when no check of that name ran. The assertion ends the test here, before
    // the pointer is dereferenced below.
    ASSERT_NE(c, nullptr) << out.str();
    EXPECT_FALSE(c->passed) << out.str();
    EXPECT_NE(c->detail.find(r.detail), std::string::npos) << c->detail;
    // The same options through run() must give the status 1, the code the ExitCodes test expects
    // of the command for a failing module.
    EXPECT_EQ(validator::run(o, out), 1);
}

TEST_P(Rejects, NotByTheLevelsBelow) {
    const Rejection& r = GetParam();
    // Registration and the soak cannot be left out: loading comes first, and the
    // soak's fault fires on a command count that the lower levels also reach.
    if (r.strictness <= 1 || r.strictness == 10) GTEST_SKIP() << "no lower level to pass";
    std::ostringstream out;
    // Runs without the filter, so a failure in any check of the lower level counts. For
    // "ignores_failure", added at level 7, this is all of level 6. The skip above keeps the level
    // at 1 or more; level 0 would throw std::invalid_argument.
    const validator::Summary s = validator::validate(options(faulty(r.module), r.strictness - 1), out);
    EXPECT_TRUE(s.ok()) << failures(s);
}

// Naming the cases after the module lets one be selected by name, as in
// Faults/Rejects.NotByTheLevelsBelow/global_state.
INSTANTIATE_TEST_SUITE_P(Faults, Rejects, testing::ValuesIn(Rejections),
                         [](const testing::TestParamInfo<Rejection>& i) { return std::string(i.param.module); });

// Every family of checks (the first word of a check's name: "render", "host",
// "refusals", ...) that the real module meets is made to fail by a faulty module
// above, so a new family cannot join without one.
TEST(Validator, EveryCheckFamilyHasAFaultyModule) {
    // "render plain 8-bit" gives "render". A name without a space, such as "load", is kept whole,
    // because find() then returns npos and substr() takes everything.
    auto family = [](const std::string& check) { return check.substr(0, check.find(' ')); };
    std::set<std::string> faulted;
    // Read from the table without running the modules; that these checks do fail is shown by the
    // Rejects tests.
    for (const Rejection& r : Rejections) faulted.insert(family(r.check));
    std::ostringstream out;
    const validator::Summary s = validator::validate(options(VRESK_MODULE_PATH, 10), out);
    // A failed load skips the remaining checks, so the families gathered below mean something only
    // if the run was sound.
    ASSERT_TRUE(s.ok()) << out.str();
    std::set<std::string> families;
    for (const auto& c : s.checks) families.insert(family(c.name));
    for (const std::string& f : families) EXPECT_TRUE(faulted.count(f)) << "no faulty module fails a \"" << f << "\" check";
    // The table's rows cover 17 families. With the loop above, this floor requires the real module
    // to meet each of them, so a family that vanishes from the validator is noticed too.
    EXPECT_GE(families.size(), 17u);
}

// The host's own misbehaving fixtures are rejected too, each by the check its
// fault meets first.
struct FixtureRejection {
    // Completes the file name in fixture(). "leak_suite" and "skip_checkin" also stand in the
    // other table, but name different files there.
    const char* fixture;
    const char* check;  // the check that must fail
    const char* detail; // part of its report
};

// These rows carry no level and no filter, since the test below runs them all at strictness 3.
// They do not count toward the family coverage test, which reads Rejections alone.
const FixtureRejection FixtureRejections[] = {
    {"leak_suite", "render plain 8-bit normal", "\"PF World Suite\" version 2 still held"},
    {"skip_checkin", "render plain 8-bit normal", "checked out and not checked in"},
    {"trap", "render plain 8-bit normal", "trap: entry 3 of UtilityTable called"},
    {"mismatch", "load", "registration disagrees with the property list; category"},
    {"no_pipl", "load", "carries no property list"},
    {"absent_entry", "load", "does not export its entry \"AbsentEntry\""},
    {"bad_params", "load", "parameter setup returned 1001"},
    {"twice_register", "load", "called registerEffect 2 times instead of once"},
    {"throws", "render plain 8-bit normal", "render returned 1005, expected 0"},
};

void PrintTo(const FixtureRejection& r, std::ostream* os) { *os << r.fixture; }

class RejectsFixture : public testing::TestWithParam<FixtureRejection> {};

// The whole of level 3 runs here, so other checks may fail as well; only the named one is judged.
TEST_P(RejectsFixture, AtStrictnessThreeByTheCheckItsFaultMeets) {
    const FixtureRejection& r = GetParam();
    std::ostringstream out;
    const validator::Summary s = validator::validate(options(fixture(r.fixture), 3), out);
    EXPECT_FALSE(s.ok()) << out.str();
    const validator::CheckResult* c = s.find(r.check);
    ASSERT_NE(c, nullptr) << out.str();
    EXPECT_FALSE(c->passed) << out.str();
    EXPECT_NE(c->detail.find(r.detail), std::string::npos) << c->detail;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RejectsFixture, testing::ValuesIn(FixtureRejections),
                         [](const testing::TestParamInfo<FixtureRejection>& i) {
                             return std::string(i.param.fixture);
                         });

// ------------------------------------------------------------ reports

TEST(Validator, FailureNamesTheSeedAndAReplayThatReproducesIt) {
    std::ostringstream out;
    // Seed 77 differs from the default of 1, so finding it in the report shows that the option was
    // carried through.
    const validator::Summary first =
        validator::validate(options(faulty("extreme_value"), 5, "extremes 16-bit", 77), out);
    const std::string text = out.str();
    EXPECT_NE(text.find("FAIL  L5  extremes 16-bit: "), std::string::npos) << text;
    // The replay repeats the module path, level, seed and filter. The check's name contains a
    // space, so the quotes are needed for a shell to pass it as one argument.
    EXPECT_NE(text.find("seed 77; replay: vresk validate " + faulty("extreme_value") +
                        " --strictness 5 --seed 77 --only 'extremes 16-bit'"),
              std::string::npos)
        << text;
    // Run alone, the check fails the same way.
    std::ostringstream again;
    const validator::Summary second =
        validator::validate(options(faulty("extreme_value"), 5, "extremes 16-bit", 77), again);
    // Both lookups are asserted first because the comparisons below dereference them.
    ASSERT_NE(first.find("extremes 16-bit"), nullptr);
    ASSERT_NE(second.find("extremes 16-bit"), nullptr);
    EXPECT_EQ(first.find("extremes 16-bit")->detail, second.find("extremes 16-bit")->detail);
    EXPECT_EQ(first.find("extremes 16-bit")->problems, second.find("extremes 16-bit")->problems);
}

TEST(Validator, SameSeedSameRunOtherSeedOtherValues) {
    // Returns the JSON report up to its summary, so two runs can be compared character by
    // character.
    auto run = [](uint64_t seed) {
        std::ostringstream out;
        validator::Options o = options(VRESK_MODULE_PATH, 10, "soak", seed);
        o.json = true;
        o.soakCommands = 300;
        validator::validate(o, out);
        std::string text = out.str();
        // If the summary's opening text ever changed, find() would return npos and the whole
        // report would be kept, time included, which could make equal seeds compare unequal.
        return text.substr(0, text.find("{\"summary\"")); // the summary holds the time taken
    };
    EXPECT_EQ(run(5), run(5));
    // The soak's step count follows from its random choices.
    EXPECT_NE(run(5), run(6));
}

TEST(Validator, JsonLinesEndInASummary) {
    std::ostringstream out;
    validator::Options o = options(faulty("version_mismatch"), 1);
    o.json = true;
    validator::validate(o, out);
    std::istringstream lines(out.str());
    std::string line, last;
    int checks = 0;
    while (std::getline(lines, line)) {
        // Must come before front() and back(), which are undefined on an empty string.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("{\"check\":", 0) == 0) ++checks;
        last = line;
    }
    // As many as the different checks the Rejections table names at strictness 1: load, about,
    // global setup, registration, property list, parameter setup and ignored commands. The failing
    // global setup does not cut the list short.
    EXPECT_EQ(checks, 7);
    EXPECT_EQ(last.rfind("{\"summary\":", 0), 0u) << last;
    EXPECT_NE(last.find("\"failed\":1"), std::string::npos) << last;
    EXPECT_NE(last.find("\"passed\":false"), std::string::npos) << last;
    EXPECT_NE(out.str().find("\"check\":\"global setup\",\"level\":1,\"passed\":false"), std::string::npos);
}

TEST(Validator, MissingModuleFailsLoadingAndSkipsTheRest) {
    std::ostringstream out;
    const validator::Summary s = validator::validate(options("/nonexistent/Nothing.kxfx", 3), out);
    // Loading is the only check reported; the others show up in s.skipped. Asserted because
    // checks[0] is read next.
    ASSERT_EQ(s.checks.size(), 1u);
    EXPECT_FALSE(s.checks[0].passed);
    EXPECT_NE(s.checks[0].detail.find("/nonexistent/Nothing.kxfx"), std::string::npos);
    EXPECT_GT(s.skipped, 0u);
    EXPECT_FALSE(s.ok());
}

TEST(Validator, RefusesOptionsOutOfRange) {
    std::ostringstream out;
    // 0 and 11 lie just outside the accepted levels, 1 to 10. They are refused by an exception,
    // not reported as a failed check.
    EXPECT_THROW(validator::validate(options(VRESK_MODULE_PATH, 0), out), std::invalid_argument);
    EXPECT_THROW(validator::validate(options(VRESK_MODULE_PATH, 11), out), std::invalid_argument);
    EXPECT_THROW(validator::validate(options("", 1), out), std::invalid_argument);
}

#ifdef VRESK_CLI_TESTS
// Takes the arguments by value, so putting the subcommand in front changes only the copy: {module,
// "--strictness", "3"} becomes validate module --strictness 3.
int exitCode(std::vector<std::string> args) {
    args.insert(args.begin(), "validate");
    return vresk::testing::vresk(std::move(args)).code;
}

TEST(ValidateCommand, CrashNamesTheCheckAndItsReplay) {
    // Has to be the check's full name, since it is used both as the filter and as the name
    // expected in the FAIL line.
    const std::string only = "render plain 8-bit high quality";
    vresk::testing::RunOptions merged;
    merged.mergeOutput = true;
    const vresk::testing::Outcome r = vresk::testing::vresk(
        {"validate", faulty("crashes"), "--strictness", "3", "--seed", "9", "--only", only}, merged);
    const std::string& text = r.out;
    // Any nonzero code will do for a crash; the report's text carries the exact expectations.
    EXPECT_NE(r.code, 0) << text;
    EXPECT_NE(text.find("FAIL  L3  " + only + ": the module crashed the host"), std::string::npos) << text;
    EXPECT_NE(text.find("seed 9; replay: vresk validate " + faulty("crashes") + " --strictness 3 --seed 9 --only '" +
                        only + "'"),
              std::string::npos)
        << text;
}

// Three outcomes are kept apart: 0 for a module that passes, 1 for one that fails a check, and 2
// for options that cannot be used, here a level above 10 and a seed that is not a number.
TEST(ValidateCommand, ExitCodes) {
    EXPECT_EQ(exitCode({VRESK_MODULE_PATH, "--strictness", "3"}), 0);
    EXPECT_EQ(exitCode({faulty("leak_suite"), "--strictness", "3", "--only", "render plain 8-bit"}), 1);
    EXPECT_EQ(exitCode({VRESK_MODULE_PATH, "--strictness", "11"}), 2);
    EXPECT_EQ(exitCode({VRESK_MODULE_PATH, "--seed", "x"}), 2);
}
#endif

} // namespace
