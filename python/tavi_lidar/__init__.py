"""Control network-attached lidars and receive their scans.

The classes and functions live in the compiled extension ``tavi_lidar._native``;
this package re-exports every public name of it (see ``help(tavi_lidar)``).
"""

from ._native import *  # noqa: F401,F403
from ._native import __doc__, __version__  # noqa: F401
