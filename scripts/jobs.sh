# Sourced by every script that builds or runs tests in parallel: the one
# rule for how many jobs run side by side. JOBS sets it; by default one per
# processor.
# shellcheck shell=bash
jobs=${JOBS:-$(nproc)}
