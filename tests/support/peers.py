"""Whether a peer script may run without its peer. Every peer is required unless
the environment says PEERS=optional (and CI is not "true"): a script whose peer,
tool, privilege or service is missing then fails, naming what is missing and how
to get it. Under PEERS=optional it exits with SKIPPED_EXIT instead, which CTest
counts as skipped (SKIP_RETURN_CODE of every peer test).

    import sys; sys.path.insert(0, "<source>/tests/support")
    import peers
    peers.require(shutil.which("mbpoll"), "mbpoll is not installed: run scripts/setup")

Run as a program, it reports its arguments as missing: the command of a peer
test the build could not make (see kv_peer_test in cmake/korvidane.cmake).
"""
import importlib.util
import os
import shutil
import sys

SKIPPED_EXIT = 77


def optional():
    if os.environ.get("CI") == "true":
        return False
    return os.environ.get("PEERS") == "optional"


def missing(*whats):
    """Ends the script: each of `whats` printed as missing, exit 1 (or SKIPPED_EXIT
    under PEERS=optional)."""
    for what in whats:
        print("peer missing:", what, flush=True)
    sys.exit(SKIPPED_EXIT if optional() else 1)


def require(available, what):
    """Ends the script as missing(what) unless `available` holds."""
    if not available:
        missing(what)


def require_programs(*names):
    """Each program in PATH (or at its absolute path), else missing."""
    for name in names:
        require(shutil.which(name), "%s is not installed: run scripts/setup" % name)


def require_python(*modules):
    """Each Python module importable here (Debian's python3-<module>), else missing."""
    for module in modules:
        require(importlib.util.find_spec(module) is not None,
                "python3-%s is not installed for %s: run scripts/setup" % (module, sys.executable))


def node_modules(*packages):
    """The folder holding the npm peers: KV_NODE_MODULES, else the repository's
    tests/peers/node_modules. Node itself and each package are required."""
    require_programs("node")
    folder = os.environ.get("KV_NODE_MODULES") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "peers", "node_modules")
    for package in packages:
        require(os.path.exists(os.path.join(folder, package, "package.json")),
                "npm %s is not installed in %s: run scripts/setup" % (package, os.path.normpath(folder)))
    return folder


def tail(path, lines=30):
    """The last `lines` lines of the file at `path` (a service's log), for a failure message."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError as e:
        return "(no log: %s)" % e
    return "\n".join(text.splitlines()[-lines:])


if __name__ == "__main__":
    missing(*sys.argv[1:])
