#!/usr/bin/env python3
"""Holds the layering of the code: reads every #include under lib/, profile/,
control/ and cmd/, and fails, naming the file and line, when one reaches a
layer its file may not see.

The layers, bottom up (each may see those it names, and itself):

  lib/text, lib/os                the standard library and the system
  lib/clock, lib/json, lib/log, lib/cli, profile
  lib/http/protocol    no I/O: sees lib/text, the clock's plain value
                       (lib/clock/wall_time.hpp) and the C++ standard library
  lib/http/engines     the engine contract; uring/, epoll/, asio/ each see
                       the contract and lib/os, never protocol or driver
  lib/http/driver      protocol, the engine contract and lib/os, no engine
  lib/http/server      the only layer that names an engine
  control, cmd         the service on top

A link cannot hold these lines for headers, and an include folder cannot stop
a system header, so the includes themselves are read: <liburing.h> only in
the io_uring engine, Asio only in the Windows engine and the Windows server.

  check_layers.py [--root DIR]    check the tree (default: this checkout)
  check_layers.py --self-test     check the rules on a table of cases
"""

import argparse
import pathlib
import re
import sys

# Folder prefix -> layer, longest prefix first.
LAYER_OF_FOLDER = [
    ("lib/http/protocol/", "protocol"),
    ("lib/http/engines/uring/", "engine_uring"),
    ("lib/http/engines/epoll/", "engine_epoll"),
    ("lib/http/engines/asio/", "engine_asio"),
    ("lib/http/engines/", "engine_contract"),
    ("lib/http/driver/", "driver"),
    ("lib/http/server/", "server"),
    ("lib/text/", "text"),
    ("lib/os/", "os"),
    ("lib/clock/", "clock"),
    ("lib/json/", "json"),
    ("lib/log/", "log"),
    ("lib/cli/", "cli"),
    ("profile/", "profile"),
    ("control/", "control"),
    ("cmd/", "main"),
]

ENGINES = {"engine_uring", "engine_epoll", "engine_asio"}
BASE = {"text", "os", "clock", "json", "log", "cli"}

# Layer -> the layers its files may include (besides its own).
MAY_SEE = {
    "text": set(),
    "os": set(),
    "clock": {"os", "text"},
    "json": {"text"},
    "log": {"clock", "os"},
    "cli": {"text"},
    "profile": {"os", "text"},
    "protocol": {"text"},
    "engine_contract": set(),
    "engine_uring": {"engine_contract", "os"},
    "engine_epoll": {"engine_contract", "os"},
    "engine_asio": {"engine_contract", "os"},
    "driver": {"protocol", "engine_contract", "os"},
    "server": {"driver", "protocol", "engine_contract", "os", "clock", "text"} | ENGINES,
    "control": {"server", "protocol", "profile"} | BASE,
    "main": {"control", "server", "protocol", "profile"} | BASE,
}

# Single files a layer may include although their layer is out of its reach.
MAY_SEE_FILES = {
    "protocol": {"lib/clock/wall_time.hpp"},
}

# Layers whose files include no system header: the C++ standard library only.
STANDARD_ONLY = {"protocol", "driver"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    for prefix, layer in LAYER_OF_FOLDER:
        if path.startswith(prefix):
            return layer
    return None


def is_windows_server_file(path):
    return layer_of(path) == "server" and re.search(r"_windows\.(cpp|hpp)$", path) is not None


def crossing(path, kind, name):
    """Why `path` may not include `name` (kind '"' or '<'), or None."""
    layer = layer_of(path)
    if layer is None:
        return None
    if kind == "<":
        top = name.split("/")[0]
        if top in ("liburing.h", "liburing"):
            return None if layer == "engine_uring" else "io_uring is the io_uring engine's alone (lib/http/engines/uring)"
        if top in ("asio.hpp", "asio"):
            if layer == "engine_asio" or is_windows_server_file(path):
                return None
            return "Asio is the Windows engine's and the Windows server's alone"
        if layer in STANDARD_ONLY and not re.fullmatch(r"[a-z_]+", name):
            return f"the {layer} layer sees the C++ standard library only, not system headers"
        return None
    target = layer_of(name)
    if target is None or target == layer:
        return None
    if target in MAY_SEE[layer] or name in MAY_SEE_FILES.get(layer, set()):
        return None
    return f"the {layer} layer may not see the {target} layer"


def check_file(path, text):
    """The crossings of one file, as printable lines."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        kind, name = match.groups()
        why = crossing(path, kind, name)
        if why:
            shown = f"<{name}>" if kind == "<" else f'"{name}"'
            found.append(f"{path}:{number}: includes {shown}: {why}")
    return found


def check_tree(root):
    found = []
    for folder in ("lib", "profile", "control", "cmd"):
        for file in sorted((root / folder).rglob("*")):
            if file.suffix in (".cpp", ".hpp", ".h") and file.is_file():
                relative = file.relative_to(root).as_posix()
                if layer_of(relative) is None:
                    found.append(f"{relative}: in no layer (add its folder to tools/check_layers.py)")
                    continue
                found.extend(check_file(relative, file.read_text(errors="replace")))
    return found


# (file, include line, allowed)
SELF_TEST_CASES = [
    ("lib/http/protocol/head.cpp", '#include "lib/text/text.hpp"', True),
    ("lib/http/protocol/head.cpp", "#include <string_view>", True),
    ("lib/http/protocol/router.hpp", '#include "lib/clock/wall_time.hpp"', True),
    ("lib/http/protocol/head.cpp", "#include <liburing.h>", False),
    ("lib/http/protocol/head.cpp", '#include "lib/http/engines/uring/uring_engine.hpp"', False),
    ("lib/http/protocol/head.cpp", '#include "lib/http/driver/driver.hpp"', False),
    ("lib/http/protocol/head.cpp", '#include "lib/clock/clock.hpp"', False),
    ("lib/http/protocol/head.cpp", "#include <sys/socket.h>", False),
    ("lib/http/protocol/head.cpp", "  #  include <asio/ip/tcp.hpp>", False),
    ("lib/http/engines/epoll/epoll_engine.hpp", '#include "lib/http/engines/event.hpp"', True),
    ("lib/http/engines/epoll/epoll_engine.hpp", "#include <sys/epoll.h>", True),
    ("lib/http/engines/epoll/epoll_engine.hpp", '#include "lib/http/protocol/head.hpp"', False),
    ("lib/http/engines/epoll/epoll_engine.hpp", '#include "lib/http/driver/budget.hpp"', False),
    ("lib/http/engines/epoll/epoll_engine.hpp", "#include <liburing.h>", False),
    ("lib/http/engines/uring/uring_engine.hpp", "#include <liburing.h>", True),
    ("lib/http/engines/uring/uring_engine.hpp", '#include "lib/http/engines/epoll/epoll_engine.hpp"', False),
    ("lib/http/engines/asio/asio_engine.hpp", "#include <asio/io_context.hpp>", True),
    ("lib/http/driver/driver.hpp", '#include "lib/http/engines/event.hpp"', True),
    ("lib/http/driver/driver.hpp", '#include "lib/http/engines/epoll/epoll_engine.hpp"', False),
    ("lib/http/driver/driver.hpp", '#include "lib/http/server/server.hpp"', False),
    ("lib/http/server/server_linux.cpp", '#include "lib/http/engines/uring/uring_engine.hpp"', True),
    ("lib/http/server/listener_windows.hpp", "#include <asio/ip/tcp.hpp>", True),
    ("lib/http/server/server_linux.cpp", "#include <asio/ip/tcp.hpp>", False),
    ("control/control.cpp", '#include "lib/http/engines/epoll/epoll_engine.hpp"', False),
    ("control/control.hpp", '#include "lib/http/server/server.hpp"', True),
    ("lib/text/text.cpp", '#include "lib/os/os.hpp"', False),
]


def self_test():
    failures = []
    for path, line, allowed in SELF_TEST_CASES:
        found = check_file(path, line + "\n")
        if allowed and found:
            failures.append(f"allowed, but refused: {path}: {line}: {found}")
        if not allowed and not (len(found) == 1 and found[0].startswith(path + ":1: ")):
            failures.append(f"refused, but allowed: {path}: {line}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    found = check_tree(args.root)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
