"""Times two builds of the program and the limit program outside key generation.

Each round runs every command once, in a rotating order, so load from other
work hits all alike; a first issue starts with no files, a renewal replaces
the files of the run before. Prints the medians and their ratio."""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (the Command runner and its checks)


def command(label, argv, work, outputs):
    return measure.Command(label, argv, outputs, work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--work", required=True)
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--limit", required=True)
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

    commands = []
    for label, program in zip(args.labels, (args.old, args.new)):
        for kind in ("first issue", "renewal"):
            name = f"{label} {kind}".replace("/", "_")
            crt = os.path.join(work, "out", name.replace(" ", "_") + ".crt")
            key = crt[:-4] + ".pem"
            # A renewal keeps the files of the run before: nothing to remove.
            outputs = [crt, key] if kind == "first issue" else []
            commands.append(command(f"{label} {kind}", [program, *hosts, "-cert", crt, "-key", key], work, outputs))
    crt = os.path.join(work, "out", "limit.crt")
    commands.append(command("limit program", [args.limit, ca_certificate, ca_key, crt, crt[:-4] + ".pem",
                                              *measure.COMPARISON_HOSTS], work, [crt]))
    for command_ in commands:
        command_.run()  # warms the file cache; the renewal rows now have files to replace
    for round_ in range(args.runs):
        for i in range(len(commands)):
            command_ = commands[(round_ + i) % len(commands)]
            seconds, rss, keygen = command_.run()
            command_.seconds.append(seconds)
            command_.keygen_seconds.append(keygen or 0.0)
    limit = statistics.median(commands[-1].outside_keygen())
    print(f"{args.runs} runs each; median wall time outside key generation")
    print("| command | ms | / limit |")
    print("|---|---:|---:|")
    for command_ in commands:
        median = statistics.median(command_.outside_keygen())
        print(f"| {command_.label} | {median * 1000:.1f} | {median / limit:.2f} |")


if __name__ == "__main__":
    main()
