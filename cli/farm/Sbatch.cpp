// The sbatch options a user may add to a farm job, read as sbatch itself reads
// them (getopt_long: a long option by any unambiguous prefix, its value after
// "=" or as the next word; short options bundled, a value attached or next), so
// that no spelling can reach an option vresk sets or slip a word in as the script.
#include "farm/Farm.h"
#include "common/Values.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace vresk::farm {

namespace {

// Turns the words a user adds for sbatch into options with full names, or throws a UsageError on
// the first word it cannot accept. readSbatchOptions walks the words, resolves each long name or
// letter through the Options table, and uses the table's Arg to decide whether the next word is a
// value. Names in Reserved are refused with a hint from ownName. SbatchOption::text then writes an
// option back as one word.
enum class Arg { None, Required, Optional };

// arg decides whether the following word is consumed, so a wrong entry would swallow the next
// option or leave a value to be read as an option.
struct LongOption {
    std::string_view name;
    Arg arg;
    char shortName; // 0: none
};

// sbatch 22.05's options (man sbatch), sorted by name.
constexpr std::array<LongOption, 102> Options = {{
    {"account", Arg::Required, 'A'},
    {"acctg-freq", Arg::Required, 0},
    {"array", Arg::Required, 'a'},
    {"batch", Arg::Required, 0},
    {"bb", Arg::Required, 0},
    {"bbf", Arg::Required, 0},
    {"begin", Arg::Required, 'b'},
    {"chdir", Arg::Required, 'D'},
    {"cluster-constraint", Arg::Required, 0},
    {"clusters", Arg::Required, 'M'},
    {"comment", Arg::Required, 0},
    {"constraint", Arg::Required, 'C'},
    {"container", Arg::Required, 0},
    {"contiguous", Arg::None, 0},
    {"core-spec", Arg::Required, 'S'},
    {"cores-per-socket", Arg::Required, 0},
    {"cpu-freq", Arg::Required, 0},
    {"cpus-per-gpu", Arg::Required, 0},
    {"cpus-per-task", Arg::Required, 'c'},
    {"deadline", Arg::Required, 0},
    {"delay-boot", Arg::Required, 0},
    {"dependency", Arg::Required, 'd'},
    {"distribution", Arg::Required, 'm'},
    {"error", Arg::Required, 'e'},
    {"exclude", Arg::Required, 'x'},
    {"exclusive", Arg::Optional, 0},
    {"export", Arg::Required, 0},
    {"export-file", Arg::Required, 0},
    {"extra-node-info", Arg::Required, 'B'},
    {"get-user-env", Arg::Optional, 0},
    {"gid", Arg::Required, 0},
    {"gpu-bind", Arg::Required, 0},
    {"gpu-freq", Arg::Required, 0},
    {"gpus", Arg::Required, 'G'},
    {"gpus-per-node", Arg::Required, 0},
    {"gpus-per-socket", Arg::Required, 0},
    {"gpus-per-task", Arg::Required, 0},
    {"gres", Arg::Required, 0},
    {"gres-flags", Arg::Required, 0},
    {"help", Arg::None, 'h'},
    {"hint", Arg::Required, 0},
    {"hold", Arg::None, 'H'},
    {"ignore-pbs", Arg::None, 0},
    {"input", Arg::Required, 'i'},
    {"job-name", Arg::Required, 'J'},
    {"kill-on-invalid-dep", Arg::Required, 0},
    {"licenses", Arg::Required, 'L'},
    {"mail-type", Arg::Required, 0},
    {"mail-user", Arg::Required, 0},
    {"mcs-label", Arg::Required, 0},
    {"mem", Arg::Required, 0},
    {"mem-bind", Arg::Required, 0},
    {"mem-per-cpu", Arg::Required, 0},
    {"mem-per-gpu", Arg::Required, 0},
    {"mincpus", Arg::Required, 0},
    {"network", Arg::Required, 0},
    {"nice", Arg::Optional, 0},
    {"no-kill", Arg::Optional, 'k'},
    {"no-requeue", Arg::None, 0},
    {"nodefile", Arg::Required, 'F'},
    {"nodelist", Arg::Required, 'w'},
    {"nodes", Arg::Required, 'N'},
    {"ntasks", Arg::Required, 'n'},
    {"ntasks-per-core", Arg::Required, 0},
    {"ntasks-per-gpu", Arg::Required, 0},
    {"ntasks-per-node", Arg::Required, 0},
    {"ntasks-per-socket", Arg::Required, 0},
    {"open-mode", Arg::Required, 0},
    {"output", Arg::Required, 'o'},
    {"overcommit", Arg::None, 'O'},
    {"oversubscribe", Arg::None, 's'},
    {"parsable", Arg::None, 0},
    {"partition", Arg::Required, 'p'},
    {"power", Arg::Required, 0},
    {"prefer", Arg::Required, 0},
    {"priority", Arg::Required, 0},
    {"profile", Arg::Required, 0},
    {"propagate", Arg::Optional, 0},
    {"qos", Arg::Required, 'q'},
    {"quiet", Arg::None, 'Q'},
    {"reboot", Arg::None, 0},
    {"requeue", Arg::None, 0},
    {"reservation", Arg::Required, 0},
    {"signal", Arg::Required, 0},
    {"sockets-per-node", Arg::Required, 0},
    {"spread-job", Arg::None, 0},
    {"switches", Arg::Required, 0},
    {"test-only", Arg::None, 0},
    {"thread-spec", Arg::Required, 0},
    {"threads-per-core", Arg::Required, 0},
    {"time", Arg::Required, 't'},
    {"time-min", Arg::Required, 0},
    {"tmp", Arg::Required, 0},
    {"uid", Arg::Required, 0},
    {"usage", Arg::None, 0},
    {"use-min-nodes", Arg::None, 0},
    {"verbose", Arg::None, 'v'},
    {"version", Arg::None, 'V'},
    {"wait", Arg::None, 'W'},
    {"wait-all-nodes", Arg::Required, 0},
    {"wckey", Arg::Required, 0},
    {"wrap", Arg::Optional, 0},
}};

// What vresk sets itself, or what would make sbatch print instead of submitting.
constexpr std::array<std::string_view, 11> Reserved = {"array",    "error", "help",    "open-mode", "output", "parsable",
                                                       "quiet",    "usage", "version", "wait",      "wrap"};

// Compares whole names only. That is enough for short options, whose letter has been resolved to a
// full name by then; long ones are tested by prefix in readSbatchOptions.
bool reserved(std::string_view name) { return std::find(Reserved.begin(), Reserved.end(), name) != Reserved.end(); }

// Returns the error rather than throwing it, so the throw stands at the caller and shows where the
// path ends.
UsageError refused(const std::string& word, const std::string& why) {
    return UsageError("sbatch option '" + word + "': " + why);
}

// Expects the full reserved name, not the user's spelling. Names without a hint of their own, such
// as parsable or wrap, get the general one at the end.
std::string ownName(std::string_view name) {
    if (name == "array") return "vresk farm sets it (--chunk, --throttle)";
    if (name == "output" || name == "error" || name == "open-mode")
        return "vresk farm sets it: each task logs to task-I.log in the job folder";
    if (name == "wait") return "use vresk farm submit --wait";
    if (name == "quiet") return "sbatch would not say the job's id";
    return "vresk farm sets it itself";
}

// The option a long name stands for, as getopt_long finds it: the exact name, else
// the only one it begins.
const LongOption& findLong(const std::string& word, std::string_view name) {
    const LongOption* found = nullptr;
    size_t count = 0;
    std::string matches;
    for (const LongOption& o : Options) {
        // An exact name wins at once even where longer ones begin with it: mem is found despite
        // mem-bind, mem-per-cpu and mem-per-gpu, while me matches all four and is ambiguous.
        if (o.name == name) return o;
        if (o.name.substr(0, name.size()) != name) continue;
        matches += std::string(matches.empty() ? "" : ", ") + "--" + std::string(o.name);
        found = &o;
        ++count;
    }
    if (count == 0) throw refused(word, "not an option of sbatch as vresk knows it");
    if (count > 1) throw refused(word, "ambiguous, it begins " + matches + "; give the whole name");
    return *found;
}

} // namespace

// Keeps the order of the words. -t 10, -t10, --time 10 and --time=10 all come out as time with the
// value 10, and runResubmit relies on such full names when a new option replaces the job's old
// one.
std::vector<SbatchOption> readSbatchOptions(const std::vector<std::string>& words) {
    std::vector<SbatchOption> options;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The length is tested first, so word[0] and word[1] exist from here on; an empty word and
        // a lone - are refused with the rest.
        if (word.size() < 2 || word[0] != '-' || word == "--")
            throw refused(word, "not an option; sbatch would take a word like this for the job's script "
                                "(render arguments go after --)");
        if (word[1] == '-') {
            const size_t equals = word.find('=');
            // In --time=10 the = stands at 6, so the name is the 4 characters from position 2:
            // time. --=10 gives an empty name, which has to be refused, since it would count as
            // the beginning of every option.
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (name.empty()) throw refused(word, "not an option");
            // Comes before the table lookup, so each beginning of a reserved name is refused, even
            // an ambiguous one: --e is turned down as error. A longer name passes, so
            // --wait-all-nodes is not taken for wait.
            for (std::string_view r : Reserved)
                if (r.substr(0, name.size()) == name) throw refused(word, ownName(r));
            const LongOption* o = nullptr;
            try {
                o = &findLong(word, name);
            } catch (const UsageError&) {
                // sbatch may be newer than this list: an option unknown here passes
                // as --NAME=VALUE, which leaves no doubt about the next word.
                bool begins = false;
                for (const LongOption& l : Options) begins = begins || l.name.substr(0, name.size()) == name;
                // The error stands for an ambiguous name and for an unknown one without =, where
                // nothing tells whether the next word is its value.
                if (begins || equals == std::string::npos) throw;
                options.push_back({name, word.substr(equals + 1)});
                continue;
            }
            SbatchOption option{std::string(o->name), std::nullopt};
            // An optional value counts only when joined by =. In --nice 5 the option is taken
            // without a value, and the 5 is then refused as a word that is no option.
            if (equals != std::string::npos) {
                if (o->arg == Arg::None) throw refused(word, "--" + option.name + " takes no value");
                option.value = word.substr(equals + 1);
            } else if (o->arg == Arg::Required) {
                if (i + 1 == words.size()) throw refused(word, "--" + option.name + " needs a value");
                // Moves past the value so that the outer loop does not read it as an option. The
                // value is taken as it stands, even if it begins with a dash.
                option.value = words[++i];
            }
            options.push_back(std::move(option));
            continue;
        }
        // Short options, bundled: -Qv, -a0-1, -t 10.
        for (size_t at = 1; at < word.size(); ++at) {
            // In -Hc4, H adds hold, then c adds cpus-per-task with the rest of the word, 4, as its
            // value.
            const char c = word[at];
            const auto o = std::find_if(Options.begin(), Options.end(), [&](const LongOption& l) { return l.shortName == c; });
            if (o == Options.end()) throw refused(word, std::string("-") + c + " is not an option of sbatch as vresk knows it");
            // Tested on the resolved name, so -o is refused as output and -W as wait, also in the
            // middle of a bundle.
            if (reserved(o->name)) throw refused(word, ownName(o->name));
            SbatchOption option{std::string(o->name), std::nullopt};
            // An optional value is read as more options: what sbatch would refuse
            // or take as a flag, and never one of ours.
            if (o->arg == Arg::Required) {
                if (at + 1 < word.size()) {
                    option.value = word.substr(at + 1);
                } else {
                    if (i + 1 == words.size()) throw refused(word, std::string("-") + c + " needs a value");
                    option.value = words[++i];
                }
                // The value used up the rest of this word or the whole next one, so no letters are
                // left to read here.
                at = word.size();
            }
            options.push_back(std::move(option));
        }
    }
    return options;
}

// With = the option stays a single word whatever its value holds, and runResubmit can match it by
// --NAME or --NAME=. An empty value still writes the =, which keeps it apart from no value.
std::string SbatchOption::text() const { return "--" + name + (value ? "=" + *value : std::string()); }

} // namespace vresk::farm

