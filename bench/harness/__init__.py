"""The bench's pieces, shared by bench/run.py, bench/floor.py and
bench/request_profile.py:

- procs: cores, processes, /proc readings, the open-file limit, the machine;
- net: the few requests the scripts make themselves, idle connections;
- servers: the sidecar, floor-server, nginx and h2o as processes;
- loads: the load generators and probes, and the reading of their output;
- measure: samples by round, and the parts of a run that take them;
- report: the table, and the dated results files.
"""

import os

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
