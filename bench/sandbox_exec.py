#!/usr/bin/python3
"""Runs a program under the system-call rules of the installed unit, without systemd.

    sandbox_exec.py [--filter=LIST] [--no-mdwe] [--any-family] [--list] -- PROGRAM ARGS...

--filter: the SystemCallFilter= words, allow list first, then "~" deny lists, comma-separated
(default "@system-service,~@privileged @resources" as in the unit); "none" loads no list.
Denied calls fail with EPERM (SystemCallErrorNumber=EPERM). The @default set is always allowed,
as systemd does. Without --no-mdwe a second filter refuses what MemoryDenyWriteExecute= refuses
(systemd 252 does the same with seccomp): mmap with write and execute together, mprotect and
pkey_mprotect asking for execute, shmat with SHM_EXEC. Without --any-family a third one makes
socket() fail with EAFNOSUPPORT for families other than AF_INET, AF_INET6 and AF_UNIX
(RestrictAddressFamilies=). --list prints the allowed calls and ends.
Both filters set no_new_privs (NoNewPrivileges=) and are inherited by every child.
Needs python3-seccomp and systemd-analyze.
"""
import errno
import mmap
import os
import socket
import subprocess
import sys

import seccomp


def syscall_groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(word, groups, seen=None):
    seen = set() if seen is None else seen
    if not word.startswith("@"):
        return {word}
    if word in seen:
        return set()
    seen.add(word)
    calls = set()
    for item in groups[word]:
        calls |= expand(item, groups, seen)
    return calls


def allowed_calls(spec):
    groups = syscall_groups()
    allowed = expand("@default", groups)
    for words in spec.split(","):
        deny = words.startswith("~")
        calls = set()
        for word in words.lstrip("~").split():
            calls |= expand(word, groups)
        allowed = (allowed - calls) if deny else (allowed | calls)
    return allowed | expand("@default", groups)


def main():
    args = sys.argv[1:]
    spec, mdwe, families, list_only = "@system-service,~@privileged @resources", True, True, False
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt.startswith("--filter="):
            spec = opt.split("=", 1)[1]
        elif opt == "--no-mdwe":
            mdwe = False
        elif opt == "--any-family":
            families = False
        elif opt == "--list":
            list_only = True
        else:
            sys.exit(f"unknown option {opt}")
    args = args[1:]
    if list_only:
        print("\n".join(sorted(allowed_calls(spec))))
        return
    # The deny rules go in first: the allow list might not allow loading another filter.
    if families:
        # RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX: socket() of any other family fails.
        only = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
        allowed_families = {socket.AF_UNIX, socket.AF_INET, socket.AF_INET6}
        only.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.GT, max(allowed_families)))
        for family in range(max(allowed_families)):
            if family not in allowed_families:
                only.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
        only.load()
    if mdwe:
        deny = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        wx = mmap.PROT_WRITE | mmap.PROT_EXEC
        deny.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
        for name in ("mprotect", "pkey_mprotect"):
            deny.add_rule(seccomp.ERRNO(errno.EPERM), name,
                          seccomp.Arg(2, seccomp.MASKED_EQ, mmap.PROT_EXEC, mmap.PROT_EXEC))
        shm_exec = 0o100000
        deny.add_rule(seccomp.ERRNO(errno.EPERM), "shmat",
                      seccomp.Arg(2, seccomp.MASKED_EQ, shm_exec, shm_exec))
        deny.load()
    if spec != "none":
        allowed = allowed_calls(spec)
        allow = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
        for name in sorted(allowed):
            try:
                allow.add_rule(seccomp.ALLOW, name)
            except (RuntimeError, ValueError):
                pass  # not a call of this architecture
        allow.load()
    os.execvp(args[0], args)


if __name__ == "__main__":
    main()
