// zavi-sim: the run's description, from the options.
#include "machine/run_description.h"

#include "output/columns.h"
#include "support/demangle.h"
#include "output/report.h"
#include "sim_version.h"

namespace {

// Escaping comes before the test for plain characters, so the quoting is decided on the text as it
// will be printed. An empty word fails that test and becomes '', which keeps its place among the
// arguments. A word with a space, such as a b, becomes 'a b'.
std::string ShellWord(const std::string &word) {
    const std::string text = Escaped(word);
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-+=.,:/@%^") == std::string::npos)
        return text;
    std::string quoted = "'";
    // A quote cannot stand inside single quotes, so each one closes the quoted run, adds an
    // escaped quote and opens a new run: it's becomes 'it'\''s'.
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string ShellWords(const std::vector<std::string> &words) {
    std::string line;
    // Even an empty word yields two quotes, so the line is empty only before the first word and no
    // separator is lost.
    for (const std::string &w : words) line.append(line.empty() ? "" : " ").append(ShellWord(w));
    return line;
}

const char *SimulatorVersion() { return ZAVI_SIM_VERSION; }

std::vector<std::pair<std::string, std::string>> RunDescription(const SimOptions &options) {
    // Values are paired with DescriptionKeys() by position alone, so a key added or moved there
    // needs the same change here.
    const std::string values[] = {
        SimulatorVersion(),
        Escaped(options.image),
        ShellWords(options.arguments),
        ShellWords(options.given),
        options.machine_name.empty() ? "none" : Escaped(options.machine_name),
        options.machine.memory.cached() ? MemoryText(options.machine.memory, options.machine.timed_core()) : "none",
        std::to_string(options.guest_cpus),
        std::to_string(options.quantum),
        std::to_string(options.mhz),
    };
    static_assert(std::size(values) == 9);
    std::vector<std::pair<std::string, std::string>> description;
    for (size_t k = 0; k < DescriptionKeys().size(); ++k) description.push_back({DescriptionKeys()[k].key, values[k]});
    return description;
}
