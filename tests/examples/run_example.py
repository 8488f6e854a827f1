#!/usr/bin/env python3
"""Runs one example program against a simulator of its own and checks it.

    run_example.py --sim PATH [--netns] [--needs-module NAME] [--creates FILE]
                   [--stdout-lines REGEX] [--no-log-files] -- COMMAND... [--then COMMAND...]

The simulator listens on 127.0.0.1 on a free port. In the commands, {port}
stands for that port and {dir} for a fresh working directory (the commands run
there); {source} for the source tree. A file {dir}/lidar.toml and a device
manager file {dir}/lidars.toml point at the simulator. Every command must exit
0 within its time limit. --stdout-lines REGEX: every line a command prints on
standard output matches REGEX (the library prints nothing there).
--creates FILE: the file exists afterwards (relative to {dir}). --no-log-files:
no ./logs directory was made. --netns: the
whole run happens in a network namespace of its own (the example sends
multicast queries). Exits 77 (skipped, with a message) where a module or a
namespace is not available.
"""

import argparse
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading

SKIP = 77
COMMAND_TIMEOUT_S = 60
NAMESPACE_SETUP = (
    "ip link set lo up && ip link set lo multicast on && "
    "ip route add 224.0.0.0/4 dev lo src 127.0.0.1"
)


def parse():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--source", default=str(pathlib.Path(__file__).resolve().parents[2]))
    parser.add_argument("--netns", action="store_true")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--needs-module", action="append", default=[])
    parser.add_argument("--creates", action="append", default=[])
    parser.add_argument("--stdout-lines")
    parser.add_argument("--no-log-files", action="store_true")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    rest = args.rest[1:] if args.rest[:1] == ["--"] else args.rest
    commands, current = [], []
    for word in rest:
        if word == "--then":
            commands.append(current)
            current = []
        else:
            current.append(word)
    commands.append(current)
    if not all(commands):
        parser.error("an empty command")
    args.commands = commands
    return args


def skip(message):
    print(f"SKIPPED: {message}")
    sys.exit(SKIP)


def reexec_in_namespace():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        skip("unshare or ip is not installed: no network namespace for an example that sends mDNS")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot create a network namespace here: " + probe.stderr.strip())
    argv = [sys.executable, os.path.abspath(__file__), "--in-netns"] + [
        a for a in sys.argv[1:] if a != "--netns"
    ]
    command = NAMESPACE_SETUP + ' && exec "$@"'
    result = subprocess.run(["unshare", "--net", "sh", "-c", command, "sh"] + argv)
    sys.exit(result.returncode)


def start_simulator(sim, workdir):
    child = subprocess.Popen(
        [sim, "--ip", "127.0.0.1", "--port", "0"],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    line = child.stdout.readline()  # "tavi-lidar-sim listening: single port 127.0.0.1:PORT/udp"
    match = re.search(r"listening: .*127\.0\.0\.1:(\d+)", line)
    if not match:
        child.kill()
        child.wait()
        sys.exit(f"the simulator did not start: {line!r}")
    # What it prints later is read (and dropped) so that it never blocks on a full pipe.
    threading.Thread(target=child.stdout.read, daemon=True).start()
    return child, int(match.group(1))


def write_configs(source, workdir, port):
    lidar = (pathlib.Path(source) / "examples" / "lidar.toml").read_text()
    lidar, replaced = re.subn(r"(?m)^port\s*=\s*\d+", f"port = {port}", lidar)
    if replaced != 1:
        sys.exit("examples/lidar.toml has no single 'port =' line to point at the simulator")
    (workdir / "lidar.toml").write_text(lidar)
    (workdir / "lidars.toml").write_text(
        "[device.front]\nname = \"front\"\nmodel = \"single_line\"\n\n"
        "[device.front.network]\nip = \"127.0.0.1\"\nprotocol = \"udp\"\n"
        f"port = {port}\n"
    )


def run(commands, workdir, substitutions, stdout_pattern):
    env = dict(os.environ, MPLBACKEND="Agg")
    for command in commands:
        argv = [word.format(**substitutions) for word in command]
        print("$ " + " ".join(argv), flush=True)
        try:
            result = subprocess.run(
                argv, cwd=workdir, env=env, capture_output=True, text=True, timeout=COMMAND_TIMEOUT_S
            )
        except subprocess.TimeoutExpired:
            sys.exit(f"{argv[0]} did not end within {COMMAND_TIMEOUT_S} s")
        sys.stdout.write(result.stdout)
        sys.stdout.write(result.stderr)
        if result.returncode != 0:
            sys.exit(f"{argv[0]} exited {result.returncode}")
        if stdout_pattern:
            strange = [l for l in result.stdout.splitlines() if not re.fullmatch(stdout_pattern, l)]
            if strange:
                sys.exit(f"{len(strange)} lines on standard output are not the program's own, "
                         f"first: {strange[0]!r}")


def main():
    args = parse()
    for module in args.needs_module:
        if importlib.util.find_spec(module) is None:
            skip(f"the Python module {module} is not installed")
    if args.netns and not args.in_netns:
        reexec_in_namespace()
    with tempfile.TemporaryDirectory(prefix="tavi-example-") as name:
        workdir = pathlib.Path(name)
        sim, port = start_simulator(args.sim, workdir)
        try:
            write_configs(args.source, workdir, port)
            substitutions = {"port": port, "dir": str(workdir), "source": args.source}
            run(args.commands, workdir, substitutions, args.stdout_lines)
        finally:
            sim.terminate()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait()
        for created in args.creates:
            path = workdir / created.format(dir=workdir)
            if not path.is_file() or path.stat().st_size == 0:
                sys.exit(f"{created} was not written")
        if args.no_log_files and (workdir / "logs").exists():
            sys.exit("the example left log files in its working directory: logs/")


if __name__ == "__main__":
    main()
