#!/usr/bin/env python3
"""What each layer's files include, against the map of the layers (see
docs/ARCHITECTURE.md): the half of the map the linker cannot see. The other
half, the calls, is checked by linking each layer's objects with only the
libraries the map allows (tests/CMakeLists.txt).

    layers.py SOURCE_DIR

Exit status 0 when every #include keeps to the map, 1 with each breach
listed otherwise.
"""

import os
import re
import sys

# The project headers each layer may include, by the directory they lie in;
# "platform" alone means its interfaces, not the real services.
MAY_INCLUDE = {
    "platform": {"platform", "platform/real", "held"},
    "detect": {"detect", "platform"},
    "held": {"held", "platform"},
    "table": {"table", "platform"},
    "prefetch": {"prefetch", "table", "platform"},
    "app": {"app", "detect", "table", "prefetch", "platform"},
}
# The set-up, which wires the real platform to the driver, and main.
WIRES_THE_PLATFORM = {"app/scan_setup.cpp", "app/scan_setup.h", "app/main.cpp"}
# What the layers above see of the platform: small interfaces over
# standard headers. Everything else in platform/ is the real services.
INTERFACES = {"clock.h", "console.h", "control_events.h", "fetch_source.h", "file_system.h", "patient_mutex.h",
              "threads.h"}
# Headers of the systems themselves: only platform/ sources include them.
SYSTEM_HEADER = re.compile(r"^(windows|winternl|winioctl|unistd|fcntl|dirent|pthread|signal|termios|poll|sched|"
                           r"liburing|sys/.*|linux/.*)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def kind_of(header):
    """The map's name for a project header: its directory, and for the
    platform's headers whether it is an interface."""
    directory, _, name = header.partition("/")
    if directory == "platform" and name not in INTERFACES:
        return "platform/real"
    return directory


def breaches(root):
    found = []
    for layer in MAY_INCLUDE:
        for dirpath, _, names in os.walk(os.path.join(root, layer)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                allowed = set(MAY_INCLUDE[layer])
                if path in WIRES_THE_PLATFORM:
                    allowed.add("platform/real")
                # The platform's own headers say only what a service is.
                interface = layer == "platform" and name.endswith(".h") and name in INTERFACES
                with open(os.path.join(root, path), encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        quoted, header = match.group(1) == '"', match.group(2)
                        where = f"{path}:{number}: {line.strip()}"
                        if quoted:
                            if kind_of(header) not in allowed or (interface and kind_of(header) != "platform"):
                                found.append(f"{where}  ({layer} may not use {kind_of(header)})")
                        elif SYSTEM_HEADER.match(header) and (layer != "platform" or interface):
                            found.append(f"{where}  (a system header outside the platform's sources)")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = breaches(root)
    for breach in found:
        print(breach)
    print(f"layers: {len(found)} includes outside the map")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
