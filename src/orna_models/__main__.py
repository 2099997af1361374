import sys

from orna_models.catalogue.cli import main

sys.exit(main())
