import sys

from quarnel._cli import main

sys.exit(main())
