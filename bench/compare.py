"""Times two builds of the program beside the two yardsticks, outside key generation.

Each round runs every command once, in a rotating order, so load from other
work hits all alike; a first issue starts with no files, a renewal replaces
the files of the run before. The yardsticks: the limit program (libcrypto's
part of one issuance alone) and the same with durable files (the request
checked, both files staged, flushed, renamed, the folder flushed: the least
a crash-safe run must do). `-h` of each build runs beside a program that
only links libcrypto and prints its version, without GNU time in between.
Prints medians, their ratios, and each stage's share of the run from the
probe's marks (probe.cpp)."""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the Command runner and its checks)

# Each stage of a run, from the probe's marks; together they make the time
# outside key generation.
STAGES = [
    ("start-up", lambda m: m["main"] - m["spawn"]),
    ("set-up, settings, lock, staging", None),  # the rest, computed below
    ("CA read", lambda m: m["ca_read"]),
    ("request", lambda m: m["request"]),
    ("signing", lambda m: m["signing"]),
    ("commit", lambda m: m["exit"] - m["signing_end"]),
    ("exit", lambda m: m["reaped"] - m["exit"]),
]


def outside(marks):
    return marks["reaped"] - marks["spawn"] - marks["keygen"]


def stage_times(marks):
    times = {name: share(marks) for name, share in STAGES if share}
    times["set-up, settings, lock, staging"] = outside(marks) - sum(times.values())
    times["flushes before the signature"] = marks["flush"] - marks["flush_after_signing"]
    times["flushes in the commit"] = marks["flush_after_signing"]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--work", required=True)
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--limit", required=True)
    parser.add_argument("--version-program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--labels", nargs=2, default=["old", "new"])
    args = parser.parse_args()
    measure.Command.probe = os.path.abspath(args.probe)
    work = os.path.abspath(args.work)
    for folder in ("out", "logs"):
        os.makedirs(os.path.join(work, folder), exist_ok=True)
    ca_certificate = os.path.join(work, "ca", "ca.crt")
    ca_key = os.path.join(work, "ca", "ca.key")
    hosts = measure.host_options(measure.COMPARISON_HOSTS)

    def out(name):
        crt = os.path.join(work, "out", name.replace(" ", "_").replace("/", "_") + ".crt")
        return crt, crt[:-4] + ".pem"

    issuing = []
    for label, program in zip(args.labels, (args.old, args.new)):
        for kind in ("first issue", "renewal"):
            crt, key = out(f"{label} {kind}")
            # A renewal keeps the files of the run before: nothing to remove.
            outputs = [crt, key] if kind == "first issue" else []
            issuing.append(measure.Command(f"{label} {kind}", [program, *hosts, "-cert", crt, "-key", key],
                                           outputs, work, stages=True))
    crt, key = out("limit")
    plain = measure.Command("limit program", [args.limit, ca_certificate, ca_key, crt, key,
                                              *measure.COMPARISON_HOSTS], [crt], work, stages=True)
    crt, key = out("durable")
    durable = measure.Command("limit program, durable files",
                              [args.limit, "--durable", ca_certificate, ca_key, crt, key,
                               *measure.COMPARISON_HOSTS], [crt, key], work, stages=True)
    helps = [measure.Command(f"{label} -h", [program, "-h"], [], work, libcrypto=False, rss=False)
             for label, program in zip(args.labels, (args.old, args.new))]
    version = measure.Command("libcrypto version program", [args.version_program], [], work,
                              libcrypto=False, rss=False)
    commands = [*issuing, plain, durable, *helps, version]

    for command in commands:
        command.run()  # warms the file cache; the renewal rows now have files to replace
        command.stages.clear()
    load_before = os.getloadavg()
    for round_ in range(args.runs):
        for i in range(len(commands)):
            command = commands[(round_ + i) % len(commands)]
            seconds, rss, keygen = command.run()
            command.seconds.append(seconds)
            command.keygen_seconds.append(keygen or 0.0)
            if rss is not None:
                command.max_rss_kib.append(rss)
    load_after = os.getloadavg()

    def median_ms(values):
        return statistics.median(values) * 1000

    plain_ms = median_ms(plain.outside_keygen())
    durable_ms = median_ms(durable.outside_keygen())
    durable_rss = statistics.median(durable.max_rss_kib)
    print(f"{args.runs} rounds, every command once a round in rotating order; load average (1 min) "
          f"{load_before[0]:.2f} before, {load_after[0]:.2f} after; medians")
    print()
    print("| command | outside key generation, ms | / limit | / durable limit | peak RSS MiB | / durable limit |")
    print("|---|---:|---:|---:|---:|---:|")
    for command in [*issuing, plain, durable]:
        ms = median_ms(command.outside_keygen())
        rss = statistics.median(command.max_rss_kib)
        print(f"| {command.label} | {ms:.1f} | {ms / plain_ms:.2f} | {ms / durable_ms:.2f} | "
              f"{rss / 1024:.1f} | {rss / durable_rss:.2f} |")

    print()
    print("Start-up: `-h` beside a program that links libcrypto and prints its version (no GNU time; "
          "ratio: median of the rounds' ratios)")
    print()
    print("| command | ms | / version program |")
    print("|---|---:|---:|")
    for command in [*helps, version]:
        ratios = [a / b for a, b in zip(command.seconds, version.seconds)]
        print(f"| {command.label} | {median_ms(command.seconds):.2f} | {statistics.median(ratios):.2f} |")

    print()
    print("Stages outside key generation (probe marks; median of each stage, ms; the stages' medians need "
          "not add up to the whole's)")
    print()
    names = [name for name, _ in STAGES] + ["flushes before the signature", "flushes in the commit"]
    print("| command | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    for command in [*issuing, plain, durable]:
        times = [stage_times(marks) for marks in command.stages]
        print(f"| {command.label} | " +
              " | ".join(f"{median_ms([t[name] for t in times]):.2f}" for name in names) + " |")


if __name__ == "__main__":
    try:
        main()
    except measure.BenchError as error:
        print(f"\nBENCHMARK FAILED: {error}", file=sys.stderr)
        sys.exit(1)
