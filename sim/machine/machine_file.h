// zavi-sim: machine files, a simulated machine described in TOML (the keys
// are machine/keys.h's, listed in docs/machine-files.md): its memory system,
// its core, and the processors and clock the guest is told of. The reader
// refuses whatever it does not know with the file, the line and the key; it
// does not check that the parts make one machine, since the command line may
// still change them (MachineConfig::Check does, after).
#ifndef SIM_MACHINE_FILE_H
#define SIM_MACHINE_FILE_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine_config.h"

struct MachineFile {
    // What a file may grow before it is parsed: its bytes (read no further), and the depth of its keys and
    // values (dotted key parts, table headers' parts, nested arrays and inline tables, together), which the
    // parser would otherwise follow by recursion as deep as the file goes.
    static constexpr size_t kMostBytes = size_t{1} << 20;
    static constexpr size_t kMostDepth = 64;

    // The file's machine, memory.name its stem; what it leaves out stays unset (the command line's, or the
    // default). Throws SimError: "FILE:LINE: KEY: what is wrong", or the parser's own line and description.
    static MachineConfig Read(const std::string &path);
    // The same from text, `path` naming it in messages and giving the name (both escaped).
    static MachineConfig Parse(std::string_view text, const std::string &path);
    // The deepest nesting of keys and values in TOML text, counted without parsing it (see kMostDepth), and
    // the line where it is first reached.
    static size_t Depth(std::string_view text, size_t *line = nullptr);

    // The file a --machine value names: the value itself if it has a '/' or is a file, else NAME.toml in the
    // first of `folders` that has it. Throws SimError naming the folders for a machine found nowhere.
    static std::string Locate(const std::string &name, const std::vector<std::string> &folders);
    // Where the shipped machines lie: the source tree's sim/machines, then ../share/zavi_lu/machines beside
    // this executable (an installed zavi-sim).
    static std::vector<std::string> ShippedFolders();
};

#endif
