# quorvex._quorvex is the native module _quorvex under its package name (one
# module object, two names): its types are those of _quorvex.
from _quorvex import *
from _quorvex import (
    __doc__ as __doc__,
    _debug_wakeups as _debug_wakeups,
    _force_io_uring_setup_error as _force_io_uring_setup_error,
    _inline_turn as _inline_turn,
    _after_fork_in_child as _after_fork_in_child,
    _open_creating as _open_creating,
    _os_access as _os_access,
    _os_fdatasync as _os_fdatasync,
    _os_fstat as _os_fstat,
    _os_fsync as _os_fsync,
    _os_link as _os_link,
    _os_listdir as _os_listdir,
    _os_mkdir as _os_mkdir,
    _os_readlink as _os_readlink,
    _os_rename as _os_rename,
    _os_rmdir as _os_rmdir,
    _os_sendfile as _os_sendfile,
    _os_stat as _os_stat,
    _os_statvfs as _os_statvfs,
    _os_symlink as _os_symlink,
    _os_unlink as _os_unlink,
    _preallocate as _preallocate,
    _treat_file_systems_as_waiting as _treat_file_systems_as_waiting,
)
