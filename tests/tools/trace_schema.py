"""The trace files' schema (docs/trace.schema.json), checked with Debian's
python3-jsonschema: shared by the host's and the simulator's timeline tests."""
import json
import os
import sys

try:
    import jsonschema
except ImportError:  # the suite needs it: tools/install-packages test installs it
    sys.exit("the module jsonschema is missing (apt-get install python3-jsonschema)")

SCHEMA = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs",
                      "trace.schema.json")


def schema_errors(trace):
    """Every place where trace breaks the schema, as "path: message"."""
    with open(SCHEMA) as f:
        schema = json.load(f)
    validator = jsonschema.validators.validator_for(schema)
    validator.check_schema(schema)
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in validator(schema).iter_errors(trace)]
