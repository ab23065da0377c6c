#!/usr/bin/env bash
# Runs the updater tests on a private D-Bus bus that also stands in for the system bus, where
# a PackageKit test peer answers. Usage: run.sh TEST_BINARY [ARGS...]
set -euo pipefail
exec dbus-run-session --config-file="$(dirname "$0")/../../support/session-bus.conf" -- bash -c 'DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" exec "$@"' run.sh "$@"
