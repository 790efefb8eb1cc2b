// zavi-sim: the checks of a machine as a whole.
#include "machine/machine_config.h"

#include "support/error.h"

void MachineConfig::Check() const {
    if (core && !memory.l1)
        throw SimError("the machine has a core ([core]) but no memory system: its time is that of its accesses to the "
                       "caches (--l1, or [l1] in a machine file)");
    memory.Check();
}
