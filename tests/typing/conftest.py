# The files here are read by type checkers (scripts/typecheck.sh), never run.
collect_ignore_glob = ["*.py"]
