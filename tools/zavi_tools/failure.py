"""What ends a tool: a Failure's message goes to stderr and the tool ends
with status 1 (a report that cannot be read, a run that cannot go on)."""


class Failure(Exception):
    """A report that cannot be read, or a run that cannot go on."""
