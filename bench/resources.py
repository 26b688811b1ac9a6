#!/usr/bin/env python3
"""For bench/live_run.sh: runs a command and writes, on one line of OUT, what it took:

    wall user sys peak_rss_kb voluntary_switches involuntary_switches peak_shared_kb

wall, user and sys in seconds to the microsecond, from the resource use the kernel reports for
the ended process, all its threads counted (what /usr/bin/time's %e %U %S %M %w %c report, but
with %U and %S to the microsecond, where time rounds them to hundredths: a plain player's run
costs a few hundredths). peak_shared_kb is the most of its resident memory seen shared
(RssShmem, sampled every 0.2 s: JACK's client library maps the server's memory). The command's
standard streams are this one's; its exit status is returned.

    resources.py OUT COMMAND [ARG...]
"""
import os
import sys
import threading
import time


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: resources.py OUT COMMAND [ARG...]")
    out, command = sys.argv[1], sys.argv[2:]
    began = time.monotonic()
    pid = os.posix_spawnp(command[0], command, os.environ)
    shared = 0
    ended = threading.Event()

    def sample():
        nonlocal shared
        while not ended.wait(0.2):
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("RssShmem:"):
                            shared = max(shared, int(line.split()[1]))
            except OSError:
                pass

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    _, status, use = os.wait4(pid, 0)
    wall = time.monotonic() - began
    ended.set()
    sampler.join()
    with open(out, "w") as result:
        print("%.3f %.6f %.6f %d %d %d %d" % (wall, use.ru_utime, use.ru_stime, use.ru_maxrss, use.ru_nvcsw,
                                              use.ru_nivcsw, shared), file=result)
    sys.exit(os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1)


main()
