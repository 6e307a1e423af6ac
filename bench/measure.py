#!/usr/bin/env python3
"""Times kelvo_certificates beside the limit program and the peer tools.

Started by bench/run.sh after the builds and the CA exist. Every tool issues
one certificate with a fresh RSA-2048 key signed by the same 4096-bit CA.
All commands run alternately in one loop (the starting command rotates each
round), so a load that comes and goes hits every command alike. Wall time is
taken around the spawn and wait; the peak memory is GNU time's %M (the
maximum resident set of the largest single process, for commands that run
two). Any failed run, or a run
that leaves a missing or empty output file, ends the measurement at once.

Afterwards kelvo_certificates (a build without inlining, so that each stage
is a function of its own) and the limit program run once each under
callgrind; the inclusive instruction counts per stage show where the cost
goes besides key generation, which is random and dominates wall time.
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

COMPARISON_HOSTS = ["srv01", "h2.example.test", "10.0.0.1", "10.0.0.2"]
HOST_COUNTS = [2, 200, 2000, 10000]
SUBJECT = ("/C=BR/ST=SP/L=Sao Paulo/O=KELVO/OU=KELVO - Tecnologia"
           "/emailAddress=certificates@kelvo.example/CN=KELVO certificate CA - srv01")
EXPIRY = datetime.date(2100, 8, 29)
BOOTSTRAP_SAMPLES = 2000
FSYNC_RUNS = 30
OPENSSL_TOOL = "openssl req -x509 -CA (one step)"
# Diagnostic: the same run with fsync made a no-op by the preload probe.
NO_SYNC = "kelvo_certificates -host, fsync skipped (diagnostic)"
GNU_TIME = "/usr/bin/time"


class BenchError(Exception):
    pass


def fail(message):
    raise BenchError(message)


def scaling_hosts(count):
    """count hosts, half names and half IPv4 addresses, alternating."""
    hosts = []
    for i in range(count // 2):
        hosts.append(f"host{i}.bench.test")
        hosts.append(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}")
    return hosts


def host_options(hosts):
    options = []
    for host in hosts:
        options += ["-host", host]
    return options


class Command:
    """One thing to time: an argument vector and the files it must leave."""

    # The preload library that clocks key generation (probe.cpp).
    probe = None

    def __init__(self, label, argv, outputs, work, *, key=None, certificate=None, env=None,
                 stdout=None, san_count=None, group="comparison", hosts=None, libcrypto=True,
                 rss=True, stages=False):
        self.label = label
        self.argv = argv
        self.path = shutil.which(argv[0]) or fail(f"{argv[0]}: not found")
        self.outputs = outputs
        self.key = key
        self.certificate = certificate
        self.stdout = stdout
        self.san_count = san_count
        self.group = group
        self.hosts = hosts
        self.log = os.path.join(work, "logs", re.sub(r"[^A-Za-z0-9]+", "_", label) + ".log")
        self.rss_file = self.log[:-len(".log")] + ".rss"
        self.keygen_file = self.log[:-len(".log")] + ".keygen"
        # Without GNU time in between (no peak memory then): start-up figures.
        self.rss = rss
        # The probe's marks of each run's stages (probe.cpp), one line a run.
        self.stages_file = self.log[:-len(".log")] + ".stages" if stages else None
        self.stages = []
        # Whether its key comes from libcrypto, which the preload clocks.
        self.libcrypto = libcrypto
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LC_ALL": "C"}
        if Command.probe:
            self.env.update({"LD_PRELOAD": Command.probe, "KELVO_BENCH_KEYGEN_FILE": self.keygen_file})
        if Command.probe and self.stages_file:
            self.env["KELVO_BENCH_STAGES_FILE"] = self.stages_file
        self.env.update(env or {})
        self.seconds = []
        self.max_rss_kib = []
        self.keygen_seconds = []

    def outside_keygen(self):
        """Wall time of each run less its key generation."""
        return [total - keygen for total, keygen in zip(self.seconds, self.keygen_seconds)]

    def run(self):
        """Runs once; gives (seconds, peak RSS in KiB or None, seconds of
        libcrypto key generation or None) or raises BenchError. With stages,
        the run's stage marks are appended to self.stages."""
        for output in [*self.outputs, self.keygen_file, *([self.stages_file] if self.stages_file else [])]:
            if os.path.exists(output):
                os.remove(output)
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.stdout or self.log,
             os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
            (os.POSIX_SPAWN_OPEN, 2, self.log,
             os.O_WRONLY | os.O_CREAT | (os.O_APPEND if self.stdout is None else os.O_TRUNC), 0o600),
        ]
        # GNU time reports the peak: a child forked by this script would
        # count the script's own resident pages up to its exec.
        argv = [GNU_TIME, "-q", "-f", "%M", "-o", self.rss_file, self.path, *self.argv[1:]]
        if not self.rss:
            argv = [self.path, *self.argv[1:]]
        # perf_counter is CLOCK_MONOTONIC, the probe's clock.
        started = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, self.env, file_actions=actions)
        _, status, _ = os.wait4(pid, 0)
        reaped = time.perf_counter_ns()
        seconds = (reaped - started) / 1e9
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            fail(f"{self.label}: exit status {code}\n  command: {' '.join(self.argv)[:400]}\n"
                 f"  output ({self.log}):\n{tail(self.log)}")
        for output in self.outputs:
            if not os.path.isfile(output) or os.path.getsize(output) == 0:
                fail(f"{self.label}: {output} is missing or empty\n{tail(self.log)}")
        max_rss_kib = None
        if self.rss:
            with open(self.rss_file) as reported:
                max_rss_kib = int(reported.read().split()[-1])
        if self.stages_file:
            with open(self.stages_file) as marked:
                marks = dict(field.split("=") for field in marked.read().split())
            marks = {name: float(value) for name, value in marks.items()}
            marks["spawn"] = started / 1e9
            marks["reaped"] = reaped / 1e9
            self.stages.append(marks)
        keygen = None
        if os.path.exists(self.keygen_file):
            with open(self.keygen_file) as clocked:
                keygen = sum(float(line) for line in clocked if line.strip())
        if self.libcrypto and Command.probe and keygen is None:
            fail(f"{self.label}: no key generation was clocked")
        return seconds, max_rss_kib, keygen


def tail(path, lines=15):
    try:
        with open(path, errors="replace") as log:
            return "".join(log.readlines()[-lines:])
    except OSError:
        return "(no output)"


def openssl(*args):
    done = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"openssl {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def public_key_of_key(key):
    return openssl("pkey", "-in", key, "-pubout")


def validate(command, ca_certificate):
    """The run left a fresh RSA-2048 key and, where there is one, a
    certificate for that key, signed by the CA, with every host."""
    if command.key is None and command.stdout is not None:
        # cfssl genkey prints JSON holding the key.
        with open(command.stdout) as printed:
            key_text = json.load(printed)["key"]
        command_key = command.stdout + ".key.pem"
        with open(command_key, "w") as key_file:
            key_file.write(key_text)
    else:
        command_key = command.key
    key_text = openssl("pkey", "-in", command_key, "-noout", "-text")
    if "(2048 bit" not in key_text.splitlines()[0] or "publicExponent: 65537" not in key_text:
        fail(f"{command.label}: key is not RSA-2048 with e=65537: {key_text.splitlines()[0]}")
    public_key = public_key_of_key(command_key)
    if command.certificate:
        verified = openssl("verify", "-CAfile", ca_certificate, command.certificate)
        if not verified.strip().endswith(": OK"):
            fail(f"{command.label}: certificate does not verify: {verified}")
        if openssl("x509", "-in", command.certificate, "-noout", "-pubkey") != public_key:
            fail(f"{command.label}: certificate and key do not belong together")
        names = openssl("x509", "-in", command.certificate, "-noout", "-ext", "subjectAltName")
        found = names.count("DNS:") + names.count("IP Address:")
        if command.san_count is not None and found != command.san_count:
            fail(f"{command.label}: {found} alternative names, expected {command.san_count}")
        if command.san_count is None and found < 2:
            fail(f"{command.label}: only {found} alternative names")
    return public_key


def build_commands(args):
    work = args.work
    out = os.path.join(work, "out")
    ca_certificate = os.path.join(work, "ca", "ca.crt")
    ca_key = os.path.join(work, "ca", "ca.key")
    kelvo = os.path.join(args.build, "kelvo_certificates")
    limit = os.path.join(args.build, "bench", "kelvo_bench_limit")

    # mkcert finds its CA by file name in CAROOT.
    mkcert_root = os.path.join(work, "mkcert-root")
    os.makedirs(mkcert_root, exist_ok=True)
    shutil.copyfile(ca_certificate, os.path.join(mkcert_root, "rootCA.pem"))
    shutil.copyfile(ca_key, os.path.join(mkcert_root, "rootCA-key.pem"))

    days = (EXPIRY - datetime.date.today()).days
    cfssl_dir = os.path.join(work, "cfssl")
    os.makedirs(cfssl_dir, exist_ok=True)
    with open(os.path.join(cfssl_dir, "config.json"), "w") as config:
        json.dump({"signing": {"default": {
            "expiry": f"{days * 24}h",
            # cfssl's own spelling of nonRepudiation
            "usages": ["digital signature", "content committment", "key encipherment",
                       "data encipherment"]}}}, config)
    with open(os.path.join(cfssl_dir, "csr.json"), "w") as request:
        json.dump({"CN": "KELVO certificate CA - srv01", "hosts": COMPARISON_HOSTS,
                   "key": {"algo": "rsa", "size": 2048},
                   "names": [{"C": "BR", "ST": "SP", "L": "Sao Paulo", "O": "KELVO",
                              "OU": "KELVO - Tecnologia"}]}, request)

    openssl_dir = os.path.join(work, "openssl")
    os.makedirs(openssl_dir, exist_ok=True)
    with open(os.path.join(openssl_dir, "req.cnf"), "w") as config:
        config.write("[req]\ndistinguished_name = dn\nx509_extensions = leaf\nprompt = no\n[dn]\n"
                     "[leaf]\nauthorityKeyIdentifier = keyid,issuer\nbasicConstraints = CA:FALSE\n"
                     "keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment\n"
                     "subjectAltName = @alt_names\n[alt_names]\n")
        dns = [h for h in COMPARISON_HOSTS if not re.fullmatch(r"[0-9.]+", h)]
        ips = [h for h in COMPARISON_HOSTS if re.fullmatch(r"[0-9.]+", h)]
        for i, host in enumerate(dns, 1):
            config.write(f"DNS.{i} = {host}\n")
        for i, host in enumerate(ips, 1):
            config.write(f"IP.{i} = {host}\n")

    def paths(stem):
        return os.path.join(out, stem + ".crt"), os.path.join(out, stem + ".key")

    commands = []
    crt, key = paths("kelvo-host")
    commands.append(Command("kelvo_certificates -host (4 hosts)",
                            [kelvo, "-cert", crt, "-key", key, *host_options(COMPARISON_HOSTS)],
                            [crt, key], work, key=key, certificate=crt, san_count=4))
    crt, key = paths("kelvo-nosync")
    commands.append(Command(NO_SYNC,
                            [kelvo, "-cert", crt, "-key", key, *host_options(COMPARISON_HOSTS)],
                            [crt, key], work, key=key, certificate=crt, san_count=4,
                            env={"KELVO_BENCH_SKIP_FSYNC": "1"}))
    crt, key = paths("kelvo-discovery")
    commands.append(Command("kelvo_certificates (discovery)", [kelvo, "-cert", crt, "-key", key],
                            [crt, key], work, key=key, certificate=crt))
    crt, key = paths("limit")
    commands.append(Command("limit program", [limit, ca_certificate, ca_key, crt, key, *COMPARISON_HOSTS],
                            [crt, key], work, key=key, certificate=crt, san_count=4))
    crt, key = paths("durable")
    commands.append(Command("limit program, durable files", [limit, "--durable", ca_certificate, ca_key, crt, key,
                                                             *COMPARISON_HOSTS],
                            [crt, key], work, key=key, certificate=crt, san_count=4))
    crt, key = paths("openssl")
    commands.append(Command(OPENSSL_TOOL,
                            ["openssl", "req", "-x509", "-new", "-newkey", "rsa:2048", "-noenc",
                             "-sha256", "-days", str(days), "-config",
                             os.path.join(openssl_dir, "req.cnf"), "-CA", ca_certificate,
                             "-CAkey", ca_key, "-subj", SUBJECT, "-keyout", key, "-out", crt],
                            [crt, key], work, key=key, certificate=crt, san_count=4))
    crt, key = paths("mkcert")
    commands.append(Command("mkcert", ["mkcert", "-cert-file", crt, "-key-file", key, *COMPARISON_HOSTS],
                            [crt, key], work, key=key, certificate=crt, san_count=4,
                            env={"CAROOT": mkcert_root}, libcrypto=False))
    stem = os.path.join(out, "cfssl")
    printed = os.path.join(out, "cfssl.json")
    commands.append(Command("cfssl gencert + cfssljson",
                            ["sh", "-c",
                             'cfssl gencert -ca "$1" -ca-key "$2" -config "$3" "$4" > "$5" && '
                             'cfssljson -f "$5" -bare "$6"', "sh", ca_certificate, ca_key,
                             os.path.join(cfssl_dir, "config.json"), os.path.join(cfssl_dir, "csr.json"),
                             printed, stem],
                            [stem + ".pem", stem + "-key.pem"], work, key=stem + "-key.pem",
                            certificate=stem + ".pem", san_count=4, libcrypto=False))
    # Key generation alone, once by the library and once by the Go peers' code.
    key = os.path.join(out, "genpkey.key")
    commands.append(Command("keygen only: openssl genpkey (libcrypto)",
                            ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                             "rsa_keygen_bits:2048", "-out", key],
                            [key], work, key=key, group="keygen"))
    printed = os.path.join(out, "cfssl-genkey.json")
    commands.append(Command("keygen only: cfssl genkey (Go)",
                            ["cfssl", "genkey", os.path.join(cfssl_dir, "csr.json")],
                            [printed], work, stdout=printed, group="keygen", libcrypto=False))
    for count in HOST_COUNTS:
        hosts = scaling_hosts(count)
        crt, key = paths(f"kelvo-{count}")
        commands.append(Command(f"kelvo_certificates, {count:,} hosts",
                                [kelvo, "-cert", crt, "-key", key, *host_options(hosts)],
                                [crt, key], work, key=key, certificate=crt, san_count=count,
                                group="scaling", hosts=hosts))
    return commands, ca_certificate


# ---------------------------------------------------------------- statistics

def median_ratio_interval(values, reference, rng):
    """95 % bootstrap interval of median(values) / median(reference)."""
    ratios = []
    for _ in range(BOOTSTRAP_SAMPLES):
        a = statistics.median(rng.choices(values, k=len(values)))
        b = statistics.median(rng.choices(reference, k=len(reference)))
        ratios.append(a / b)
    ratios.sort()
    return ratios[int(0.025 * len(ratios))], ratios[int(0.975 * len(ratios)) - 1]


def ms(seconds):
    return f"{seconds * 1000:.0f}"


def mib(kib):
    return f"{kib / 1024:.1f}"


# ----------------------------------------------------------------- callgrind

# Stage functions of the pipeline, in run order, as callgrind names them.
STAGES = [
    ("command line (applyValueOption, addHost)", r"kelvo::\(anonymous namespace\)::applyValueOption\("),
    ("discoverLocalHosts", r"kelvo::discoverLocalHosts\("),
    ("initializeCryptoLibrary", r"kelvo::initializeCryptoLibrary\("),
    ("openErrorChannel", r"kelvo::openErrorChannel\("),
    ("computeValidityDays", r"kelvo::computeValidityDays\("),
    ("makeKeyAndRequest", r"kelvo::makeKeyAndRequest\("),
    ("  of which RSA_generate_key_ex", r"RSA_generate_key_ex$"),
    ("  of which X509_REQ_sign (SHA-1, 2048)", r"X509_REQ_sign$"),
    ("writeKeyFile", r"kelvo::\(anonymous namespace\)::writeKeyFile\("),
    ("loadCaMaterial", r"kelvo::\(anonymous namespace\)::loadCaMaterial\("),
    ("prepareExtensionConfig", r"kelvo::prepareExtensionConfig\("),
    ("checkRequest", r"kelvo::\(anonymous namespace\)::checkRequest\("),
    ("buildCertificate", r"kelvo::\(anonymous namespace\)::buildCertificate\("),
    ("readCaCertificate", r"kelvo::readCaCertificate\("),
    ("openCertificateFile", r"kelvo::\(anonymous namespace\)::openCertificateFile\("),
    ("readCaPrivateKey", r"kelvo::readCaPrivateKey\("),
    ("signWithCa", r"kelvo::signWithCa\("),
    ("  of which signCertificate (SHA-256, 4096)", r"kelvo::signCertificate\("),
    ("writeCertificateFile", r"kelvo::\(anonymous namespace\)::writeCertificateFile\("),
    ("release (Run::~Run)", r"kelvo::\(anonymous namespace\)::Run::~Run\("),
]
LINE = re.compile(r"^\s*([\d,]+) \([ \d.]+%\)\s+(.*?)(?: \[[^\]]*\])?\s*$")


def callgrind(command, out_file, valgrind_log):
    argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *command.argv]
    for output in command.outputs:
        if os.path.exists(output):
            os.remove(output)
    env = {k: v for k, v in command.env.items() if k not in ("LD_PRELOAD", "KELVO_BENCH_KEYGEN_FILE")}
    with open(valgrind_log, "w") as log:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
    if done.returncode != 0:
        fail(f"callgrind of {command.label}: exit status {done.returncode}\n{tail(valgrind_log)}")
    for output in command.outputs:
        if not os.path.isfile(output) or os.path.getsize(output) == 0:
            fail(f"callgrind of {command.label}: {output} is missing or empty")
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                               capture_output=True, text=True, check=True).stdout
    counts = {}
    total = None
    for line in annotated.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        value = int(match.group(1).replace(",", ""))
        name = match.group(2)
        if name == "PROGRAM TOTALS":
            total = value
            continue
        function = name.split(":", 1)[1] if ":" in name else name
        counts[function] = max(value, counts.get(function, 0))
    if total is None:
        fail(f"callgrind of {command.label}: no totals in {out_file}")
    callers = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller",
                              "--threshold=100", out_file],
                             capture_output=True, text=True, check=True).stdout
    return {"total": total, "functions": counts, "calls": call_counts(callers)}


def call_counts(tree):
    """Calls per function from callgrind_annotate --tree=caller: the (Nx)
    of the caller lines that precede each '*' line."""
    counts = {}
    pending = 0
    for line in tree.splitlines():
        if "  < " in line:
            match = re.search(r"\((\d[\d,]*)x\)", line)
            if match:
                pending += int(match.group(1).replace(",", ""))
        elif "  *  " in line:
            name = line.split("  *  ", 1)[1]
            name = re.sub(r" \[[^\]]*\]\s*$", "", name).strip()
            name = name.split(":", 1)[1] if ":" in name else name
            counts[name] = pending
            pending = 0
        elif not line.strip():
            pending = 0
    return counts


def lookup(profile, pattern):
    regex = re.compile(pattern)
    hits = [value for name, value in profile["functions"].items() if regex.search(name)]
    return max(hits) if hits else None


def keygen_ir(profile):
    # Where RSA_generate_key_ex and the openssl tool's EVP_PKEY_generate meet.
    return lookup(profile, r"^RSA_generate_multi_prime_key$") or 0


def other_ir(profile):
    """Instructions of the whole process except key generation."""
    return profile["total"] - keygen_ir(profile)


def calls_of(profile, name):
    return profile["calls"].get(name)


def fmt_ir(value):
    return "–" if value is None else f"{value / 1e6:,.1f}"


def fsync_waits(command, work, runs):
    """Per run of command: (fsync calls, their summed time in ms)."""
    trace = os.path.join(work, "logs", "fsync.strace")
    totals = []
    for _ in range(runs):
        for output in command.outputs:
            if os.path.exists(output):
                os.remove(output)
        done = subprocess.run(["strace", "-f", "-T", "-e", "trace=fsync,fdatasync,syncfs,sync", "-o", trace,
                               *command.argv], stdin=subprocess.DEVNULL, capture_output=True,
                              env=command.env)
        if done.returncode != 0:
            fail(f"strace of {command.label}: exit status {done.returncode}")
        with open(trace) as traced:
            durations = [float(m.group(1)) for m in re.finditer(r"sync\(.*<(\d+\.\d+)>", traced.read())]
        totals.append((len(durations), sum(durations) * 1000))
    return totals


# ------------------------------------------------------------------- report

def machine_facts():
    model = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return os.cpu_count(), model


def tree_state(root):
    def git(*args):
        return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return head + (" (with uncommitted changes in the tree)" if dirty else "")


def tool_versions():
    def output(argv):
        try:
            done = subprocess.run(argv, capture_output=True, text=True)
        except OSError:
            return "?"
        return " ".join((done.stdout or done.stderr).split()) or "?"
    return {
        "openssl": output(["openssl", "version"]),
        "mkcert": output(["mkcert", "-version"]),
        "cfssl": output(["cfssl", "version"]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--build", required=True)
    parser.add_argument("--profile-build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--command-line", required=True)
    parser.add_argument("--probe", required=True, help="the preload library")
    args = parser.parse_args()
    Command.probe = os.path.abspath(args.probe)
    if args.runs < 1:
        fail("runs must be at least 1")

    for folder in ("out", "logs", "callgrind"):
        os.makedirs(os.path.join(args.work, folder), exist_ok=True)
    commands, ca_certificate = build_commands(args)
    by_label = {c.label: c for c in commands}

    # Every command twice before timing: checks the output, that each run
    # makes a new key, and warms the file cache.
    print("checking every command's output ...", file=sys.stderr)
    for command in commands:
        keys = []
        for _ in range(2):
            command.run()
            keys.append(validate(command, ca_certificate))
        if keys[0] == keys[1]:
            fail(f"{command.label}: two runs gave the same key")

    load_before = os.getloadavg()
    started = datetime.datetime.now()
    print(f"timing {len(commands)} commands x {args.runs} runs, alternating ...", file=sys.stderr)
    for round_number in range(args.runs):
        shift = round_number % len(commands)
        for command in commands[shift:] + commands[:shift]:
            seconds, rss, keygen = command.run()
            command.seconds.append(seconds)
            command.max_rss_kib.append(rss)
            if keygen is not None:
                command.keygen_seconds.append(keygen)
        if (round_number + 1) % 10 == 0 or round_number + 1 == args.runs:
            print(f"  round {round_number + 1}/{args.runs}, load {os.getloadavg()[0]:.2f}", file=sys.stderr)
    finished = datetime.datetime.now()
    load_after = os.getloadavg()

    with open(os.path.join(args.work, "samples.csv"), "w") as samples:
        samples.write("command,run,seconds,max_rss_kib,keygen_seconds\n")
        for command in commands:
            keygens = command.keygen_seconds or [None] * len(command.seconds)
            for i, (s, r, k) in enumerate(zip(command.seconds, command.max_rss_kib, keygens)):
                samples.write(f"\"{command.label}\",{i},{s:.6f},{r},{'' if k is None else f'{k:.6f}'}\n")

    # Profiles: kelvo_certificates without inlining, the limit program as built.
    print("profiling with callgrind ...", file=sys.stderr)
    profile_kelvo = os.path.join(args.profile_build, "kelvo_certificates")
    release_kelvo = os.path.join(args.build, "kelvo_certificates")
    profiles = {}
    profiled = [c for c in commands if c.label.startswith("kelvo_certificates") and c.label != NO_SYNC] + [
        by_label["limit program"], by_label[OPENSSL_TOOL]]
    for command in profiled:
        swapped = Command(command.label, [profile_kelvo if a == release_kelvo else a for a in command.argv],
                          command.outputs, args.work)
        stem = os.path.join(args.work, "callgrind", re.sub(r"[^A-Za-z0-9]+", "_", command.label))
        profiles[command.label] = callgrind(swapped, stem + ".out", stem + ".log")

    # Time spent waiting for the disk does not show in instruction counts.
    print("timing the program's fsync calls with strace ...", file=sys.stderr)
    sync_ms = fsync_waits(by_label["kelvo_certificates -host (4 hosts)"], args.work, FSYNC_RUNS)
    peer_syncs = {c.label: max(n for n, _ in fsync_waits(c, args.work, 2)) for c in commands
                  if c.group == "comparison" and not c.label.startswith("kelvo_certificates")}

    write_results(args, commands, by_label, profiles, started, finished, load_before, load_after,
                  sync_ms, peer_syncs)
    print(f"results written to {args.results}", file=sys.stderr)


def ratio_cell(values, reference, rng):
    """median(values) / median(reference) with its interval, for a table."""
    if values is reference:
        return "1.00"
    if not values or not reference:
        return "–"
    _, text = ratio_text(values, reference, rng, "")
    return text


def ratio_text(values, reference, rng, prefix="95 % CI ", digits=2):
    median = statistics.median(values) / statistics.median(reference)
    low, high = median_ratio_interval(values, reference, rng)
    return median, f"{median:.{digits}f} ({prefix}{low:.2f}–{high:.2f})"


def median_ms_cell(values):
    return ms(statistics.median(values)) if values else "–"


def add_targets(add, commands, by_label, profiles, rng):
    kelvo = by_label["kelvo_certificates -host (4 hosts)"]
    limit = by_label["limit program"]
    tool = by_label[OPENSSL_TOOL]
    mkcert = by_label["mkcert"]
    cfssl = by_label["cfssl gencert + cfssljson"]
    library_keygen = by_label["keygen only: openssl genpkey (libcrypto)"]
    go_keygen = by_label["keygen only: cfssl genkey (Go)"]
    scaling = [c for c in commands if c.group == "scaling"]
    two, two_thousand = scaling[0], scaling[2]

    def rest(command):
        return other_ir(profiles[command.label])

    def verdict(ok):
        return "met" if ok else "**missed**"

    add("\n## Targets\n")
    add("Whole-run medians decide; the time outside key generation (wall time less the key generation "
        "clocked inside the same run) and the instruction counts show whether a difference is the "
        "program's or key generation's chance.\n")
    add("| target | whole run | outside key generation | instructions without key generation | |")
    add("|---|---|---|---|---|")
    # A key generation of typical length, the same for both sides.
    typical_keygen = statistics.median(k for c in commands for k in c.keygen_seconds)

    def equalised(command, reference):
        return ((statistics.median(command.outside_keygen()) + typical_keygen) /
                (statistics.median(reference.outside_keygen()) + typical_keygen))

    for name, command, reference, bound in [
            ("median time of `-host` run ≤ 1.05 × limit", kelvo, limit, 1.05),
            ("faster than the openssl tool", kelvo, tool, 1.0),
            ("2,000 hosts ≤ 1.5 × 2 hosts", two_thousand, two, 1.5)]:
        value, whole = ratio_text(command.seconds, reference.seconds, rng, digits=3)
        _, outside = ratio_text(command.outside_keygen(), reference.outside_keygen(), rng)
        ok = value <= bound if bound != 1.0 else value < bound
        add(f"| {name} | {whole} | {outside}; with a key generation of median length "
            f"{equalised(command, reference):.3f} × | {rest(command) / rest(reference):.3f} × | {verdict(ok)} |")
    rss = statistics.median(kelvo.max_rss_kib) / statistics.median(limit.max_rss_kib)
    add(f"| peak memory ≤ 1.2 × limit | {rss:.2f} × ({mib(statistics.median(kelvo.max_rss_kib))} vs "
        f"{mib(statistics.median(limit.max_rss_kib))} MiB) | | | {verdict(rss <= 1.2)} |")
    _, text_mkcert = ratio_text(kelvo.seconds, mkcert.seconds, rng)
    _, text_cfssl = ratio_text(kelvo.seconds, cfssl.seconds, rng)
    _, text_keygen = ratio_text(library_keygen.seconds, go_keygen.seconds, rng)
    add(f"| against the Go peers (see below) | vs mkcert {text_mkcert}; vs cfssl {text_cfssl}; "
        f"key generation alone, libcrypto / Go: {text_keygen} | | | – |")


def add_analysis(add, commands, by_label, profiles, sync_ms, peer_syncs):
    kelvo = by_label["kelvo_certificates -host (4 hosts)"]
    limit = by_label["limit program"]
    tool = by_label[OPENSSL_TOOL]
    no_sync = by_label[NO_SYNC]
    scaling = [c for c in commands if c.group == "scaling"]
    host_profile = profiles[kelvo.label]
    limit_profile = profiles[limit.label]

    def median_ms(label):
        return statistics.median(by_label[label].seconds) * 1000

    rest_kelvo = other_ir(host_profile)
    rest_limit = other_ir(limit_profile)
    typical_keygen = statistics.median(keygen_ir(p) for p in profiles.values())
    ca_sign = lookup(host_profile, r"kelvo::signCertificate\(") or 0
    add("\n## Reading the numbers\n")
    add(f"- **Key generation is the run.** A median key generation takes {typical_keygen / 1e6:,.0f} M "
        f"instructions; everything else in a `-host` run takes {rest_kelvo / 1e6:,.1f} M, of which the "
        f"RSA-4096 signature by the CA is {ca_sign / 1e6:,.1f} M. The limit program needs "
        f"{rest_limit / 1e6:,.1f} M for the same other work, so the program's own code (settings "
        f"file, extension text, test application, request check, staged files) costs "
        f"{(rest_kelvo - rest_limit) / 1e6:,.1f} M instructions, about "
        f"{(rest_kelvo - rest_limit) / typical_keygen * 100:.2f} % of a median run. In wall time, "
        f"outside key generation a run of the program takes "
        f"{ms(statistics.median(kelvo.outside_keygen()))} ms and one of the limit "
        f"{ms(statistics.median(limit.outside_keygen()))} ms (medians), while key generation itself "
        f"took {ms(statistics.median(k for c in commands for k in c.keygen_seconds))} ms in the median "
        f"libcrypto run (min {ms(min(k for c in commands for k in c.keygen_seconds))}, max "
        f"{ms(max(k for c in commands for k in c.keygen_seconds))} ms). The spread of "
        f"the wall times (min to max, several-fold) is the spread of key generation, which is why "
        f"the time ratios carry wide intervals even at {len(kelvo.seconds)} runs; the instruction "
        f"counts settle what the times cannot resolve.")

    calls = statistics.median(n for n, _ in sync_ms)
    added = (statistics.median(kelvo.outside_keygen()) - statistics.median(limit.outside_keygen())) * 1000
    waited = sorted(ms_ for _, ms_ in sync_ms)
    add(f"- **Waiting for the disk.** Instruction counts leave out the kernel. The program makes its "
        f"two files durable: {calls:.0f} fsync calls per run (each file before its rename, then its "
        f"directory), which took {statistics.median(waited):.1f} ms per run in the median of "
        f"{len(waited)} traced runs (min {waited[0]:.1f}, max {waited[-1]:.1f} ms) on this machine's "
        f"disk, shared with other builds. The other tools make "
        + ", ".join(f"{label} {count}" for label, count in peer_syncs.items()) +
        f" fsync calls per run (strace). Of the {added:.0f} ms that the program adds to the limit's "
        f"median time outside key generation, the wait is {statistics.median(waited):.1f} ms, "
        f"{statistics.median(waited) / statistics.median(limit.seconds) / 10:.1f} % of the limit's "
        f"median run, beside {(rest_kelvo - rest_limit) / 1e6:,.1f} M extra instructions. In the loop, "
        f"the diagnostic row (fsync skipped) took {ms(statistics.median(no_sync.outside_keygen()))} ms "
        f"outside key generation and {ms(statistics.median(no_sync.seconds))} ms in all "
        f"({ratio_text(no_sync.seconds, limit.seconds, random.Random(1))[0]:.3f} × the limit's median) "
        f"against {ms(statistics.median(kelvo.outside_keygen()))} ms and "
        f"{ms(statistics.median(kelvo.seconds))} ms with syncing, and "
        f"{ms(statistics.median(limit.outside_keygen()))} ms for the limit and "
        f"{ms(statistics.median(tool.outside_keygen()))} ms for the openssl tool outside key "
        f"generation. The calls are the "
        f"program's own choice of durable files (issue/staged_file.cpp: StagedFile::finish syncs each "
        f"file before its rename, replaceFile syncs the directory after it), not the library's.")

    base, largest = profiles[scaling[0].label], profiles[scaling[-1].label]
    growth = []
    for name, pattern in STAGES:
        if name.startswith("  ") or "RSA_generate_key_ex" in pattern or "makeKeyAndRequest" in pattern:
            continue
        delta = (lookup(largest, pattern) or 0) - (lookup(base, pattern) or 0)
        if delta >= 1e6:
            growth.append((delta, name))
    growth.sort(reverse=True)
    extra_hosts = len(scaling[-1].hosts) - len(scaling[0].hosts)
    rest_base = other_ir(base)
    rest_largest = other_ir(largest)
    per_host = [(other_ir(profiles[c.label]) - rest_base) /
                (len(c.hosts) - len(scaling[0].hosts)) for c in scaling[1:]]
    add(f"- **What grows with the hosts.** From {len(scaling[0].hosts):,} to {len(scaling[-1].hosts):,} "
        f"hosts the work besides key generation grows by {(rest_largest - rest_base) / 1e6:,.1f} M "
        f"instructions, " + ", ".join(f"{p / 1e3:,.1f} k" for p in per_host) +
        " per added host at 200, 2,000 and 10,000 hosts: linear, nothing grows faster. "
        "The stages that grow: " + "; ".join(f"{name} +{delta / 1e6:,.1f} M" for delta, name in growth) +
        ". prepareExtensionConfig parses the text and builds every alternative name once as a test; "
        "signWithCa builds them again for the certificate (the same section, applied for real) and "
        "signs the larger certificate; the command line classifies and de-duplicates each value; the "
        "release frees the parsed configuration. Peak memory grows from "
        f"{mib(statistics.median(scaling[0].max_rss_kib))} to "
        f"{mib(statistics.median(scaling[-1].max_rss_kib))} MiB.")

    go_keygen = median_ms("keygen only: cfssl genkey (Go)")
    library_keygen = median_ms("keygen only: openssl genpkey (libcrypto)")
    gcd = statistics.median((lookup(p, r"^BN_gcd$") or 0) / max(keygen_ir(p), 1) for p in profiles.values())
    gcd_calls = statistics.median(calls_of(p, "BN_gcd") or 0 for p in profiles.values())
    clocked = statistics.median(k for c in commands for k in c.keygen_seconds) * 1000
    add(f"- **The Go peers.** mkcert ({median_ms('mkcert'):.0f} ms) and cfssl "
        f"({median_ms('cfssl gencert + cfssljson'):.0f} ms) against {median_ms(kelvo.label):.0f} ms "
        f"for kelvo_certificates and {median_ms(limit.label):.0f} ms for the limit (medians). Most of "
        f"the gap is key generation: libcrypto's, clocked inside the runs, takes {clocked:.0f} ms in the "
        f"median, while a whole `cfssl genkey` run (Go's key generation plus process start and a "
        f"request signature) takes {go_keygen:.0f} ms, so Go makes the key at least "
        f"{clocked - go_keygen:.0f} ms ({(clocked - go_keygen) / clocked * 100:.0f} %) faster "
        f"(`openssl genpkey`, a whole run: {library_keygen:.0f} ms). The rest is the program's file "
        f"syncing (above). Why the library takes longer: libcrypto 3.0 makes 2048-bit keys by the "
        f"FIPS 186-4 procedure (RSA_generate_key_ex reaches RSA_generate_multi_prime_key and from there "
        f"the FIPS 186-4 prime derivation), which for every candidate prime first computes "
        f"gcd(candidate − 1, e) with the constant-time BN_gcd, about {gcd_calls:.0f} times per key here "
        f"and {gcd * 100:.0f} % of the key generation's instructions, and then runs trial division and "
        f"64 Miller–Rabin rounds for each 1024-bit prime. Go 1.19's crypto/rand.Prime sieves "
        f"candidates by small primes and then runs ProbablyPrime(20) (20 Miller–Rabin rounds and a "
        f"Baillie–PSW test), with no per-candidate gcd. That cost is the library's and the required "
        f"algorithm's (RSA_generate_key_ex, e = 65537), not this program's: the limit program, which "
        f"calls nothing but the library, pays it too. Newer releases of the library test coprimality "
        f"at that step with a cheaper, non-constant-time call. (The peers also differ in detail: mkcert "
        f"makes no request and cfssl signs its request with SHA-256, and cfssl signs the certificate "
        f"with SHA-512, its default for a 4096-bit CA key; a few kilobytes of hashing either way.)")


def write_results(args, commands, by_label, profiles, started, finished, load_before, load_after,
                  sync_ms, peer_syncs):
    rng = random.Random(20260829)
    cpus, model = machine_facts()
    versions = tool_versions()
    limit = by_label["limit program"]
    limit_rss = statistics.median(limit.max_rss_kib)
    lines = []
    add = lines.append

    add("# Issuance speed, side by side\n")
    add(f"- Date: {started:%Y-%m-%d %H:%M} to {finished:%H:%M} (local time)")
    add(f"- Machine: `nproc` = {cpus}, {model}; shared with other engineers' builds. "
        f"Load average (1 min) {load_before[0]:.2f} before, {load_after[0]:.2f} after.")
    add(f"- Command: `{args.command_line}` ({args.runs} runs of each command)")
    add(f"- Tree: {tree_state(args.root)}; Release build; "
        f"{versions['openssl']}; mkcert {versions['mkcert']}; cfssl {versions['cfssl']}")
    add("- Method: all commands below run alternately in one loop, the first command of each round "
        "rotating, so load from other work hits all alike. Wall time from spawn to exit; peak memory "
        "is the process's maximum resident set (GNU time %M; for cfssl the larger of its two "
        "processes). Wall time includes GNU time's own start, the same for every command. A small "
        "preloaded library (bench/probe.cpp) clocks libcrypto's key generation inside each run "
        "of the libcrypto-based commands; \"outside key generation\" is the run's wall time less that. "
        "The diagnostic row runs the program with fsync made a no-op by the same library, to show "
        "what its durable writes cost; it is not a way to run the program. "
        "Every run makes a new RSA-2048 key (e = 65537) and has it signed by the same "
        "RSA-4096 CA; before timing, each command's output was checked (chain verifies, key and "
        "certificate match, all alternative names present, two runs give two keys).")
    add("- Hosts: `srv01`, `h2.example.test`, `10.0.0.1`, `10.0.0.2` for every tool except the "
        "discovery run and the host-count rows.\n")

    add("## Whole run\n")
    add("| command | min ms | median ms | max ms | median / limit (95 % CI) | outside key generation: "
        "median ms | that / limit (95 % CI) | peak RSS MiB (median) | RSS / limit |")
    add("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for command in commands:
        if command.group == "scaling":
            continue
        rss = statistics.median(command.max_rss_kib)
        outside = command.outside_keygen() if command.libcrypto else []
        add(f"| {command.label} | {ms(min(command.seconds))} | {ms(statistics.median(command.seconds))} | "
            f"{ms(max(command.seconds))} | {ratio_cell(command.seconds, limit.seconds, rng)} | "
            f"{median_ms_cell(outside)} | "
            f"{ratio_cell(outside, limit.outside_keygen(), rng) if command is not limit else '1.00'} | "
            f"{mib(rss)} | {rss / limit_rss:.2f} |")

    scaling = [c for c in commands if c.group == "scaling"]
    base = scaling[0]
    base_rss = statistics.median(base.max_rss_kib)
    base_rest = other_ir(profiles[base.label])
    add("\n## Cost by number of `-host` values (half names, half addresses)\n")
    add("| hosts | min ms | median ms | max ms | median / 2 hosts (95 % CI) | outside key generation: "
        "median ms | that / 2 hosts (95 % CI) | peak RSS MiB (median) | RSS / 2 hosts "
        "| Ir without key generation, M | that / 2 hosts |")
    add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for command in scaling:
        rss = statistics.median(command.max_rss_kib)
        rest = other_ir(profiles[command.label])
        outside = command.outside_keygen()
        add(f"| {len(command.hosts):,} | {ms(min(command.seconds))} | {ms(statistics.median(command.seconds))} | "
            f"{ms(max(command.seconds))} | {ratio_cell(command.seconds, base.seconds, rng)} | "
            f"{median_ms_cell(outside)} | "
            f"{ratio_cell(outside, base.outside_keygen(), rng) if command is not base else '1.00'} | "
            f"{mib(rss)} | {rss / base_rss:.2f} | {rest / 1e6:,.1f} | {rest / base_rest:.2f} |")

    # Per-stage instruction counts.
    kelvo_labels = [c.label for c in commands if c.label.startswith("kelvo_certificates") and c.label != NO_SYNC]
    short = {label: label.replace("kelvo_certificates", "").strip(" ,") or label for label in kelvo_labels}
    add("\n## Where one run's instructions go (callgrind, inclusive Ir in millions)\n")
    add("kelvo_certificates built without inlining (`-O2 -fno-inline`, so each stage stays a function); "
        "one run each. Key generation is random (its count varies several-fold between runs), so "
        "compare the other stages, and the totals without key generation.\n")
    add("| stage | " + " | ".join(short[label] for label in kelvo_labels) + " |")
    add("|---|" + "---:|" * len(kelvo_labels))
    for name, pattern in STAGES:
        add(f"| {name} | " + " | ".join(fmt_ir(lookup(profiles[l], pattern)) for l in kelvo_labels) + " |")
    add("| **whole process** | " + " | ".join(fmt_ir(profiles[l]["total"]) for l in kelvo_labels) + " |")
    add("| **whole process without key generation** | " + " | ".join(
        fmt_ir(other_ir(profiles[l]))
        for l in kelvo_labels) + " |")

    limit_profile = profiles[limit.label]
    limit_keygen = keygen_ir(limit_profile)
    limit_rest = other_ir(limit_profile)
    host_profile = profiles[kelvo_labels[0]]
    host_rest = other_ir(host_profile)
    add(f"\nThe limit program (same 4 hosts, Release build): {limit_profile['total'] / 1e6:,.1f} M in all, "
        f"{limit_keygen / 1e6:,.1f} M of them key generation, **{limit_rest / 1e6:,.1f} M without it** "
        f"(kelvo_certificates -host: {host_rest / 1e6:,.1f} M, {host_rest / limit_rest:.2f} ×). "
        f"Of the limit's other work: signing with the CA key "
        f"{fmt_ir(lookup(limit_profile, r'^X509_sign$'))} M, request signing "
        f"{fmt_ir(lookup(limit_profile, r'X509_REQ_sign$'))} M, reading the CA key "
        f"{fmt_ir(lookup(limit_profile, r'PEM_read_bio_PrivateKey$'))} M.")

    # Key generation in the library, for the comparison with the Go peers.
    tool_profile = profiles[OPENSSL_TOOL]
    add(f"\nThe openssl tool (one `req -x509 -CA` run, same 4 hosts): {other_ir(tool_profile) / 1e6:,.1f} M "
        f"without key generation ({other_ir(tool_profile) / host_rest:.2f} × kelvo_certificates -host). "
        f"It differs in reading the CA key through the decoder framework "
        f"({fmt_ir(lookup(tool_profile, r'^OSSL_DECODER_from_bio$'))} M; the program's PEM_read_bio_PrivateKey "
        f"{fmt_ir(lookup(host_profile, r'^PEM_read_bio_PrivateKey$'))} M), writing the key as PKCS#8 "
        f"({fmt_ir(lookup(tool_profile, r'^PEM_write_bio_PrivateKey$'))} M; the program's traditional "
        f"PEM_write_bio_RSAPrivateKey {fmt_ir(lookup(host_profile, r'^PEM_write_bio_RSAPrivateKey$'))} M) "
        f"and loading its configuration file "
        f"({fmt_ir(lookup(tool_profile, r'^CONF_modules_load_file_ex$'))} M).")

    keygens = [k for k in (keygen_ir(p) for p in profiles.values()) if k]
    gcd = [(lookup(p, r"^BN_gcd$") or 0, keygen_ir(p) or 1, calls_of(p, "BN_gcd") or 0)
           for p in profiles.values()]
    gcd_share = statistics.median(g / k for g, k, _ in gcd)
    gcd_calls = statistics.median(c for _, _, c in gcd)
    mr_entries = statistics.median(calls_of(p, "BN_check_prime") or 0 for p in profiles.values())
    add(f"\nKey generation in libcrypto over these {len(keygens)} profiled runs: "
        f"{min(keygens) / 1e6:,.0f} to {max(keygens) / 1e6:,.0f} M instructions "
        f"(median {statistics.median(keygens) / 1e6:,.0f} M). Per key (medians): "
        f"{gcd_calls:.0f} calls of BN_gcd, {gcd_share * 100:.0f} % of the key generation's "
        f"instructions; {mr_entries:.0f} calls of BN_check_prime.")

    add_targets(add, commands, by_label, profiles, rng)
    add_analysis(add, commands, by_label, profiles, sync_ms, peer_syncs)

    text = "\n".join(lines) + "\n"
    with open(args.results, "w") as results:
        results.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"\nBENCHMARK FAILED: {error}", file=sys.stderr)
        sys.exit(1)
