#!/usr/bin/env bash
# velmora exports SerialGate by name: its constructor, destructor and assignment and its eight
# operations are defined in the executable's dynamic symbol table.
set -u
exe="$1"
symbols=$(nm -DC --defined-only "$exe") || exit 1
status=0
for member in \
  'SerialGate::SerialGate()' \
  'SerialGate::~SerialGate()' \
  'SerialGate::operator=(SerialGate const&)' \
  'SerialGate::Open(int, int, int, int, int)' \
  'SerialGate::Close()' \
  'SerialGate::Clean()' \
  'SerialGate::Send(unsigned char const*, int)' \
  'SerialGate::Recv(unsigned char*, int)' \
  'SerialGate::SetLine(OUT_LINES_NAME, bool)' \
  'SerialGate::GetLine(IN_LINES_NAME)' \
  'SerialGate::GetPortsInfo(PortInfo*)'; do
  if ! grep -qF -- " $member" <<<"$symbols"; then
    echo "not exported: $member"
    status=1
  fi
done
exit $status
