"""Model catalogue of the orna document framework."""
import os as _os

# Opting in to the ledger of use is the environment's choice, made before any class is rebuilt.
if _os.environ.get("ORNA_LEDGER"):
    from .ledger import record_from_environment as _record_from_environment

    _record_from_environment()
