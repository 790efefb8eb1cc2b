#!/usr/bin/env python3
"""What a simulator sees of the run-time library in the target's images:
lu-sim and a small probe image that calls every zavi_ operation.

  image_test.py NM OBJDUMP HEADER LU_SIM PROBE

- every operation that zavi.h declares is a global symbol of the probe,
  and every one that lu-sim calls is a global symbol of lu-sim;
- a twin is the same address as the operation it names (an alias), and
  zavi_simulation_mark_id_ calls zavi_simulation_mark_id;
- in both images, each primitive calls exactly the operations it is built
  on (so the fence points zavi_memfence and the services are calls, not
  inlined away), zavi_unlock's fence point comes before its release;
- no spin loop of a primitive holds a sync (the spin reads are plain loads);
- lu-sim's kernels are the defined set: no prefetch, no stack frame that
  could hold a copy of a column, no floating-point store to the stack in a
  loop.

The disassembly is read with objdump -d: a function starts at a line
"ADDRESS <NAME>:", an instruction line is "ADDRESS: MNEMONIC OPERANDS". A
transfer to another function is a branch or jump whose operand names a
target "<zavi_...>" (GCC calls through bal or jal, and tail-calls through
b or j). A loop is a branch back to an address of the same function: the
instructions from its target to the branch (and the delay slot after it)."""

import re
import subprocess
import sys
import unittest

FUNCTION = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"\b([0-9a-f]+) <([^>+]+)(\+0x[0-9a-f]+)?>")

# What each primitive is built on: the services, the fence point, and the
# other primitives of its record.
CALLS = {
    "zavi_lock": {"zavi_fetch_op", "zavi_yield", "zavi_memfence"},
    "zavi_unlock": {"zavi_memfence", "zavi_unlock_op"},
    "zavi_barrier": {"zavi_fetch_op", "zavi_yield", "zavi_memfence"},
    "zavi_psema": {"zavi_fetch_op", "zavi_yield", "zavi_memfence"},
    "zavi_vsema": {"zavi_fetch_op", "zavi_memfence"},
    "zavi_flag_wait": {"zavi_lock", "zavi_unlock", "zavi_psema", "zavi_fetch_op"},
    "zavi_flag_set": {"zavi_lock", "zavi_vsema", "zavi_yield", "zavi_unlock"},
    "zavi_flag_clear": {"zavi_lock", "zavi_vsema", "zavi_yield", "zavi_unlock"},
    "zavi_simulation_mark_id_": {"zavi_simulation_mark_id"},
}
LU_SIM_CALLS = ("zavi_lock", "zavi_unlock", "zavi_barrier")
KERNELS = ("daxpy(double*, double const*, int, double)", "lu0(double*, int, int)",
           "bdiv(double*, double const*, int, int, int, int)", "bmodd(double const*, double*, int, int, int, int)",
           "bmod(double const*, double const*, double*, int, int, int, int)")
# The smallest column of a block that the schedule makes (B = 16) takes
# 128 bytes: a frame below that holds saved registers, never a copy.
FRAME_LIMIT = 128
TWINS = {"zavi_memfence_": "zavi_memfence", "zavi_acquire_": "zavi_acquire", "zavi_release_": "zavi_release",
         "zavi_simulation_mark_": "zavi_simulation_mark", "zavi_preevent_": "zavi_preevent",
         "zavi_postevent_": "zavi_postevent", "zavi_fast_sim_begin_": "zavi_fast_sim_begin",
         "zavi_fast_sim_end_": "zavi_fast_sim_end"}


def globals_of(nm, image):
    """Global function symbol -> address."""
    out = subprocess.run([nm, image], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in ("T", "W"):
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def functions_of(objdump, image):
    """Function name -> [(address, mnemonic, operands)]."""
    out = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", image], check=True, capture_output=True,
                         text=True).stdout
    functions, current = {}, None
    for line in out.splitlines():
        start = FUNCTION.match(line)
        if start:
            current = functions.setdefault(start.group(2), [])
            continue
        instruction = INSTRUCTION.match(line)
        if instruction and current is not None:
            current.append((int(instruction.group(1), 16), instruction.group(2), instruction.group(3)))
    return functions


def is_transfer(mnemonic):
    return mnemonic[0] in "bj"


def calls_of(body):
    """The other functions that a body transfers to, in order."""
    called = []
    for _, mnemonic, operands in body:
        target = TARGET.search(operands)
        if is_transfer(mnemonic) and target and target.group(3) is None:
            called.append(target.group(2))
    return called


def loops_of(body):
    """Each loop as the list of its instructions."""
    addresses = [address for address, _, _ in body]
    loops = []
    for k, (address, mnemonic, operands) in enumerate(body):
        target = TARGET.search(operands)
        if is_transfer(mnemonic) and target and int(target.group(1), 16) < address and addresses[0] <= int(
                target.group(1), 16):
            first = addresses.index(int(target.group(1), 16))
            loops.append(body[first:k + 2])  # the delay slot runs with the branch
    return loops


def declared(header):
    with open(header) as f:
        return set(re.findall(r"\b(zavi_\w+)\s*\(", f.read()))


class Images(unittest.TestCase):
    nm = objdump = header = lu_sim = probe = None

    @classmethod
    def setUpClass(cls):
        cls.symbols = {image: globals_of(cls.nm, image) for image in (cls.lu_sim, cls.probe)}
        cls.functions = {image: functions_of(cls.objdump, image) for image in (cls.lu_sim, cls.probe)}

    def test_every_operation_is_a_global_symbol(self):
        operations = declared(self.header)
        self.assertGreater(len(operations), 40)
        self.assertEqual(sorted(operations - set(self.symbols[self.probe])), [])
        lu_sim_uses = {"zavi_init", "zavi_spawn", "zavi_wait", "zavi_yield", "zavi_fetch_op", "zavi_unlock_op",
                       "zavi_memfence", "zavi_lock_init", "zavi_lock", "zavi_unlock", "zavi_barrier_init",
                       "zavi_barrier"}
        self.assertEqual(sorted(lu_sim_uses - set(self.symbols[self.lu_sim])), [])

    def test_twins_are_one_operation(self):
        symbols = self.symbols[self.probe]
        for twin, target in TWINS.items():
            self.assertEqual(symbols[twin], symbols[target], twin)

    def test_primitives_call_what_they_are_built_on(self):
        for image in (self.lu_sim, self.probe):
            functions = self.functions[image]
            names = CALLS if image == self.probe else LU_SIM_CALLS
            for name in names:
                with self.subTest(image=image, function=name):
                    self.assertEqual(set(calls_of(functions[name])), CALLS[name])
            unlock = calls_of(functions["zavi_unlock"])
            self.assertEqual((unlock[0], unlock[-1]), ("zavi_memfence", "zavi_unlock_op"))
        # The program calls the barrier and the lock, never inlines them.
        program = self.functions[self.lu_sim]
        self.assertIn("zavi_barrier", calls_of(program["lu(int, int, int, LocalTimes*, int)"]))
        self.assertEqual({"zavi_lock", "zavi_unlock"} - set(calls_of(program["SlaveStart(void*)"])), set())

    def test_no_spin_loop_holds_a_sync(self):
        for image in (self.lu_sim, self.probe):
            for name in CALLS if image == self.probe else LU_SIM_CALLS:
                loops = loops_of(self.functions[image][name])
                if name in ("zavi_lock", "zavi_barrier", "zavi_psema"):
                    self.assertTrue(loops, f"{name} has no loop")
                for loop in loops:
                    with self.subTest(image=image, function=name, loop=hex(loop[0][0])):
                        self.assertNotIn("sync", [mnemonic for _, mnemonic, _ in loop])

    def test_kernels_work_in_place(self):
        functions = self.functions[self.lu_sim]
        for name in KERNELS:
            with self.subTest(kernel=name):
                body = functions[name]
                self.assertNotIn("pref", [mnemonic for _, mnemonic, _ in body])
                frames = [-int(operands.split(",")[2]) for _, mnemonic, operands in body
                          if mnemonic == "addiu" and operands.startswith("sp,sp,-")]
                self.assertLess(max(frames, default=0), FRAME_LIMIT)
                for loop in loops_of(body):
                    stores = [operands for _, mnemonic, operands in loop
                              if mnemonic in ("sdc1", "swc1", "sw") and operands.endswith("(sp)")]
                    self.assertEqual(stores, [], f"stack stores in the loop at {hex(loop[0][0])}")


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    Images.nm, Images.objdump, Images.header, Images.lu_sim, Images.probe = sys.argv[1:]
    unittest.main(argv=sys.argv[:1])
