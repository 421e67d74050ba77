"""Reads the daemon's metrics file with the parser of python3-prometheus-client, which raises on
what does not read as Prometheus' text format.

read_metrics.py FILE
    prints each family as "# NAME TYPE HELP" and each of its samples as "NAME{LABELS} VALUE",
    labels sorted, each value as a JSON string, the value as Python writes a float; exits 1 when
    the file does not read.
read_metrics.py --watch FILE FAMILY... --rewrites N --within SECONDS
    reads the file again and again until it has been replaced N times (a new inode), and checks
    that every reading parses and holds every FAMILY; prints how often it read. Exits 1 at a
    reading that fails, 2 when the file was not replaced often enough in time.
"""
import json
import os
import sys
import time

from prometheus_client.parser import text_string_to_metric_families


def families(text):
    return list(text_string_to_metric_families(text))


def show(text):
    for family in families(text):
        print(f"# {family.name} {family.type} {family.documentation}")
        for sample in family.samples:
            labels = ",".join(
                f"{k}={json.dumps(v, ensure_ascii=False)}" for k, v in sorted(sample.labels.items())
            )
            print(f"{sample.name}{{{labels}}} {sample.value!r}")


def watch(path, wanted, rewrites, within):
    deadline = time.monotonic() + within
    inodes = []
    reads = 0
    while len(inodes) <= rewrites:
        if time.monotonic() > deadline:
            print(f"replaced {len(inodes) - 1} times in {within} s after {reads} reads")
            return 2
        with open(path, encoding="utf-8") as file:
            inode = os.fstat(file.fileno()).st_ino
            text = file.read()
        reads += 1
        try:
            found = {family.name for family in families(text)}
        except ValueError as error:
            print(f"reading {reads} does not parse: {error}\n{text}")
            return 1
        if not text.endswith("\n") or not set(wanted) <= found:
            print(f"reading {reads} lacks {sorted(set(wanted) - found)}:\n{text}")
            return 1
        if not inodes or inodes[-1] != inode:
            inodes.append(inode)
        # A thousand readings a second, rather than a core's worth.
        time.sleep(0.001)
    print(f"replaced {rewrites} times, {reads} readings all whole")
    return 0


def main(argv):
    if argv[0] != "--watch":
        try:
            with open(argv[0], encoding="utf-8") as file:
                show(file.read())
        except ValueError as error:
            print(f"does not parse: {error}")
            return 1
        return 0
    rewrites = int(argv[argv.index("--rewrites") + 1])
    within = float(argv[argv.index("--within") + 1])
    return watch(argv[1], argv[2:argv.index("--rewrites")], rewrites, within)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
