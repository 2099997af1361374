"""The commands, one module each, in the order the top-level help lists them.

A command module names itself (`NAME`), says what it does in one line (`SUMMARY`) and gives the
examples of its own --help (`EXAMPLES`); `add_arguments(parser)` declares its options and
`run(args, out)` does its work through `operations` and returns an exit status of `status_codes`.
"""
from . import (check, describe, diff, export, history, import_, ledger, list, migrate, mode, publish, restore, retire,
               show, site, verify)

COMMANDS = (describe, show, list, check, verify, export, site, import_, publish, history, diff, restore, mode, retire,
            ledger, migrate)
