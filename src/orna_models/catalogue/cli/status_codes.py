"""The exit statuses of every command, named once."""
OK = 0  # done, or nothing to do: in sync, accepted, no differences
FINDINGS = 1  # the command found what it judges against: stale, refused, different, not rebuilt
BAD_INPUT = 2  # an argument mistake or any other bad input, said in one line on stderr
