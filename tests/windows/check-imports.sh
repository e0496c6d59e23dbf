#!/bin/bash
# check-imports.sh OBJDUMP EXE...: fails when an executable imports a DLL
# that a bare Windows 10/11 does not have (the C++ runtime, winpthreads,
# libpq, SQLite, ...): everything else must be linked in.
set -euo pipefail
objdump="$1"
shift
# Windows' own DLLs; the C runtime msvcrt.dll is one of them.
system='^(kernel32|user32|advapi32|ws2_32|mswsock|msvcrt|ucrtbase|api-ms-win-crt-.*|secur32|shell32|shlwapi|crypt32|bcrypt|ntdll|iphlpapi|userenv|wldap32|ole32|oleaut32|rpcrt4|dnsapi|normaliz)\.dll$'
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$dlls" ]; then
    echo "$exe: no imports found" >&2
    status=1
    continue
  fi
  bad=$(grep -Ev "$system" <<<"$dlls" || true)
  echo "$(basename "$exe"): $(tr '\n' ' ' <<<"$dlls")"
  if [ -n "$bad" ]; then
    echo "$(basename "$exe") imports non-system DLLs: $(tr '\n' ' ' <<<"$bad")" >&2
    status=1
  fi
done
exit $status
