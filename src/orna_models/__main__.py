import sys

from orna_models.cli import main

sys.exit(main())
