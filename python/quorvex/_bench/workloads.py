"""The registry: every workload of the benchmark, in the order of its table.

Each module of rows builds its Workload from the model (model.py) alone;
this module only lists them, so no module of rows imports it.
"""

from __future__ import annotations

from .api_workloads import API_WORKLOADS
from .fairness import FAIRNESS
from .file_workloads import FILE_WORKLOADS
from .fileserve import FILESERVE
from .first_use import FIRST_USE
from .fs_workloads import TREE
from .model import Workload
from .server import SERVER
from .small_files import SMALL_FILES
from .slow_fs import SLOW_FS
from .streaming import STREAMING
from .threads import THREADS

WORKLOADS: tuple[Workload, ...] = (
    *FILE_WORKLOADS,       # a to h
    *API_WORKLOADS,        # i
    SMALL_FILES,           # p
    TREE,                  # j
    FAIRNESS,              # k
    SERVER,                # s
    FILESERVE,             # w
    SLOW_FS,               # l
    STREAMING,             # m
    FIRST_USE,             # u
    THREADS,               # n
)

GROUPS = tuple(w.group for w in WORKLOADS)
QUICK_GROUPS = tuple(w.group for w in WORKLOADS if w.quick)


def select(groups) -> list[Workload]:
    return [w for w in WORKLOADS if w.group in groups]
