import sys

from orna_models import ledger
from orna_models.catalogue.cli.main import main

# The commands are tools, not readers: whatever ORNA_LEDGER says, they record no use.
ledger.stop_recording()
sys.exit(main())
