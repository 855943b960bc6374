// marlok: the command-line host. It boots the host machine, plugs in a simulated USB reader, loads the package's
// driver as the reader's upper filter through its entry point, and uses it through the doors an application uses;
// simulated Bluetooth LE readers are paired with the machine's radio beside it.
#include "actions.h"
#include "catalogue.h"
#include "demo.h"
#include "install.h"
#include "scenario_parser.h"
#include "trace.h"

#include "machine/machine.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageText[] = R"(usage: marlok COMMAND [OPTIONS]

Commands:
  demo                 the main road: an application's APDUs to an ISO-DEP card through the smart-card service
                       (--ble: the Bluetooth LE reader's, host frames to a Qantor card through its driver host)
  install              the co-installer's road: a reader's whole installation, each wizard page as text
  run FILE|-           run a scenario file (- or no file: standard input) in virtual time
  shell                the scenario language typed line by line, in real time
  cards                the catalogue of simulated readers and cards, and their options
  help [COMMAND]       this text, or a command's

Options (demo, run, shell):
  --trace              print host frames (driver <-> chip), RF frames (chip <-> cards) and the driver's trace
                       lines (why a request was refused) with their time
  --registry FILE      load the registry's text form before the reader is plugged in (run, shell)
  --seed N             the schedule: which host thread runs when, from seed N (0, the default: a fixed order)
  --seeds N            run the scenario under N schedules (seeds 1 to N, or from --seed on) and report each
                       seed that fails with what failed (run)
  --help               help of the command
)";

constexpr char kRunHelp[] = R"(usage: marlok run [--trace] [--registry FILE] [--seed N] [--seeds N] [FILE|-]

Runs a scenario in virtual time, read from FILE, or from standard input when FILE is - or not given (so `marlok
run` alone waits for lines typed or piped in, to the end of input). Time stands still while the driver works and
jumps when everything waits. One host thread runs at a time, and which one runs next wherever a thread blocks,
wakes another or yields is chosen from the seed: one seed, one outcome, to the last frame and timestamp. Seed 0
(the default) is a fixed order; another seed is another interleaving of the same threads. Every line is checked
before anything runs; a malformed line is refused with its number and the reason, and so is a scenario with no
action at all (exit 2). The run stops at the first action that cannot be done or
`expect` that fails, which is reported with the line, what was expected and what came, and the seed that replays
it (exit 1). Exit 0: every line did what it said.

With --seeds N the scenario runs under N schedules, each in a process of its own and quietly; every seed that
fails is reported with what failed, and exit 1 when any did.

)";

constexpr char kShellHelp[] = R"(usage: marlok shell [--trace] [--registry FILE]

The scenario language (see `marlok run --help`) typed line by line, in real time: the driver's threads run on the
wall clock while you type. A failed line is reported and the shell goes on. `help` prints the language, `quit` or
end of input leaves (the reader is removed on the way out).
)";

constexpr char kCardsHelp[] = R"(usage: marlok cards

Lists the simulated readers a scenario can plug in (`plug [KIND] [NAME] OPTION=VALUE ...`) and the simulated cards it
can place on the field (`place NAME KIND OPTION=VALUE ...`), with their options.
)";

constexpr char kDemoHelp[] = R"(usage: marlok demo [--ble] [--trace] [--seed N]

Boots the host machine in virtual time and plugs in a simulated USB reader with the driver above it. An
application finds the reader through the smart-card service; an ISO-DEP card is placed on the field and the
service sees it arrive; the application connects (the ATR), selects a directory by name and a file, and reads 512
bytes that the card sends in a chain of blocks; the card is taken away, the service sees it go and the old
connection reports the removal. Then the reader is removed and the driver's pool checked. Exit 0 only when every
step did what it should.

With --ble, the Bluetooth LE reader's road: a simulated Bluetooth LE reader is paired with a Qantor card on its
field, the driver host loads marlokble and adds the readers' device; an application opens reader 0 exclusively,
registers for the device's events, runs the host session, polls the card and writes and reads its blocks through
host frames, sets and reads the link parameters, while another application is refused. The link drops under a
command and comes back, each heard as an event; the lost reader's index stays busy until its file is closed, and a
new open works again. The device is unplugged with the file open, removed, and nothing of the driver is left.
)";

struct CommandLine
{
    std::string command;
    std::vector<std::string> files;
    marlok::RunOptions options;
    std::optional<uint64_t> seeds;
    bool help = false;
    bool ble = false;
    std::string error;
};

std::optional<uint64_t> ParseCount(const std::string& text)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

CommandLine ParseCommandLine(int argc, char** argv)
{
    CommandLine line;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            line.help = true;
        else if (arg == "--trace")
            line.options.trace = true;
        else if (arg == "--ble")
            line.ble = true;
        else if (arg == "--registry")
        {
            if (i + 1 >= argc)
                line.error = "--registry needs a file";
            else
                line.options.registryFile = argv[++i];
        }
        else if (arg == "--seed" || arg == "--seeds")
        {
            const std::optional<uint64_t> value = i + 1 < argc ? ParseCount(argv[i + 1]) : std::nullopt;
            if (!value)
                line.error = arg + " needs a number";
            else if (arg == "--seed")
                line.options.seed = value;
            else if (*value == 0)
                line.error = "--seeds needs at least 1 schedule";
            else
                line.seeds = value;
            ++i;
        }
        else if (arg.starts_with("--"))
            line.error = "unknown option " + arg;
        else if (line.command.empty())
            line.command = arg;
        else
            line.files.push_back(arg);
    }
    return line;
}

int Usage(const std::string& error)
{
    std::fprintf(stderr, "marlok: %s\n\n%s", error.c_str(), kUsageText);
    return kUsage;
}

bool ReadAll(const std::string& file, std::string* text)
{
    std::ostringstream buffer;
    if (file == "-")
    {
        buffer << std::cin.rdbuf();
        *text = buffer.str();
        return true;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

// Runs the script on one machine: kPassed, or kFailed with the failure and the schedule that replays it reported.
int RunScript(const std::string& file, const marlok::Script& script, const marlok::RunOptions& options)
{
    marlok::Runner runner(options);
    std::string error;
    if (!runner.Start(&error))
    {
        std::fprintf(stderr, "marlok: %s\n", error.c_str());
        runner.Finish();
        return kUsage;
    }
    const std::string schedule = machine::DescribeSchedule();
    const std::string replay =
        machine::CurrentSchedule() == machine::Schedule::Serialised
            ? "; replay: marlok run --seed " + std::to_string(machine::ScheduleSeed()) + " " + file
            : "";
    for (const marlok::Action& action : script.actions)
        if (!runner.Execute(action))
        {
            runner.Finish();
            marlok::Complain(file + ": FAILED at line " + std::to_string(action.line) + " (" + schedule + replay + ")");
            return kFailed;
        }
    const bool clean = runner.Finish();
    if (!clean)
    {
        marlok::Complain(file + ": FAILED: the reader's removal at the end reported problems (" + schedule + replay +
                         ")");
        return kFailed;
    }
    std::printf("%s: passed (%zu actions)\n", file.c_str(), script.actions.size());
    return kPassed;
}

// Runs the script under `count` schedules and reports the seeds that fail.
int RunSeeds(const std::string& file, const marlok::Script& script, marlok::RunOptions options, uint64_t count)
{
    const uint64_t first = options.seed.value_or(1);
    const std::vector<machine::FailedSchedule> failed = machine::ExploreSchedules(first, count, [&](uint64_t seed) {
        options.seed = seed;
        return RunScript(file, script, options);
    });
    const std::string range = "seeds " + std::to_string(first) + " to " + std::to_string(first + count - 1);
    if (failed.empty())
    {
        std::printf("%s: passed under %llu schedules (%s)\n", file.c_str(), static_cast<unsigned long long>(count),
                    range.c_str());
        return kPassed;
    }
    std::string seeds;
    for (const machine::FailedSchedule& schedule : failed)
    {
        std::fprintf(stderr, "seed %llu:\n%s", static_cast<unsigned long long>(schedule.seed), schedule.report.c_str());
        seeds += " " + std::to_string(schedule.seed);
    }
    std::fprintf(stderr, "%s: FAILED under %zu of %llu schedules (%s): seeds%s\n", file.c_str(), failed.size(),
                 static_cast<unsigned long long>(count), range.c_str(), seeds.c_str());
    return kFailed;
}

int Run(const CommandLine& line)
{
    if (line.files.size() > 1)
        return Usage("run takes one scenario file");
    if (line.seeds && line.files.empty())
        return Usage("--seeds runs a scenario file, not standard input");
    const std::string file = line.files.empty() ? "-" : line.files[0];
    std::string text;
    if (!ReadAll(file, &text))
    {
        std::fprintf(stderr, "marlok: cannot read %s\n", file.c_str());
        return kUsage;
    }
    const marlok::Script script = marlok::ParseScript(text);
    if (!script.errors.empty())
    {
        for (const std::string& error : script.errors)
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        std::fprintf(stderr, "%s: %zu malformed line%s, nothing was run\n", file.c_str(), script.errors.size(),
                     script.errors.size() == 1 ? "" : "s");
        return kUsage;
    }
    if (script.actions.empty())
    {
        // Nothing to run would pass without checking anything: a wrong file, or standard input left empty.
        std::fprintf(stderr, "%s: no action in the scenario, nothing was run\n", file.c_str());
        return kUsage;
    }
    if (line.seeds)
        return RunSeeds(file, script, line.options, *line.seeds);
    return RunScript(file, script, line.options);
}

int Shell(const CommandLine& line)
{
    if (!line.files.empty())
        return Usage("shell takes no file");
    if (line.options.seed || line.seeds)
        return Usage("the shell runs in real time, where threads run freely: it takes no seed");
    marlok::RunOptions options = line.options;
    options.realTime = true;
    marlok::Runner runner(options);
    std::string error;
    if (!runner.Start(&error))
    {
        std::fprintf(stderr, "marlok: %s\n", error.c_str());
        runner.Finish();
        return kUsage;
    }
    const bool interactive = isatty(STDIN_FILENO) != 0;
    std::string text;
    int number = 0;
    int failures = 0;
    for (;;)
    {
        if (interactive)
        {
            std::printf("marlok> ");
            std::fflush(stdout);
        }
        if (!std::getline(std::cin, text))
            break;
        ++number;
        if (text == "quit" || text == "exit")
            break;
        if (text == "help")
        {
            std::printf("%s", marlok::LanguageHelp().c_str());
            continue;
        }
        const marlok::ParsedLine parsed = marlok::ParseLine(text, number);
        if (parsed.error)
        {
            marlok::Complain(*parsed.error);
            ++failures;
        }
        else if (parsed.action && !runner.Execute(*parsed.action))
            ++failures;
    }
    const bool clean = runner.Finish();
    return clean && failures == 0 ? kPassed : kFailed;
}

} // namespace

int main(int argc, char** argv)
{
    const CommandLine line = ParseCommandLine(argc, argv);
    if (!line.error.empty())
        return Usage(line.error);
    const std::string& command = line.command;
    if (command.empty() || command == "help")
    {
        const std::string topic = line.files.empty() ? "" : line.files[0];
        if (topic == "run")
            std::printf("%s%s", kRunHelp, marlok::LanguageHelp().c_str());
        else if (topic == "shell")
            std::printf("%s", kShellHelp);
        else if (topic == "cards")
            std::printf("%s", kCardsHelp);
        else if (topic == "demo")
            std::printf("%s", kDemoHelp);
        else
            std::printf("%s", kUsageText);
        return command.empty() && !line.help ? kUsage : kPassed;
    }
    if (command == "demo")
    {
        if (line.help)
            return std::printf("%s", kDemoHelp), kPassed;
        if (!line.files.empty() || !line.options.registryFile.empty() || line.seeds)
            return Usage("demo takes no file, no registry and one schedule at most");
        if (line.ble)
            return marlok::RunBleDemo(line.options.trace, line.options.seed);
        return marlok::RunDemo(line.options.trace, line.options.seed);
    }
    if (command == "install")
    {
        if (line.help)
            return std::printf("usage: marlok install\n\nInstalls a simulated USB reader as setup does, with the "
                               "co-installer and a loopback download server, printing each page and step.\n"),
                   kPassed;
        if (!line.files.empty() || line.options.trace || !line.options.registryFile.empty())
            return Usage("install takes no arguments");
        return marlok::RunInstall();
    }
    if (command == "run")
    {
        if (line.help)
            return std::printf("%s%s", kRunHelp, marlok::LanguageHelp().c_str()), kPassed;
        return Run(line);
    }
    if (command == "shell")
    {
        if (line.help)
            return std::printf("%s%s", kShellHelp, marlok::LanguageHelp().c_str()), kPassed;
        return Shell(line);
    }
    if (command == "cards")
    {
        if (line.help)
            return std::printf("%s", kCardsHelp), kPassed;
        if (!line.files.empty() || line.options.trace || !line.options.registryFile.empty() || line.options.seed ||
            line.seeds)
            return Usage("cards takes no arguments");
        std::printf("%s", marlok::DescribeCatalogue().c_str());
        return kPassed;
    }
    return Usage("unknown command " + command);
}
