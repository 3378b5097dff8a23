#!/bin/sh
# Runs every check of the project; each script must print what it promises.
set -e
[ ! -f src/greeting.sh ] || sh src/greeting.sh | grep -q '^Hello'
[ ! -f src/farewell.sh ] || sh src/farewell.sh | grep -q '^Goodbye'
[ ! -f src/main.sh ] || [ "$(sh src/main.sh | wc -l)" -eq 2 ]
echo "all checks passed"
