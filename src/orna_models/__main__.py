import sys

from orna_models.catalogue.cli.main import main

sys.exit(main())
