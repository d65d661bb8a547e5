# Empty dependencies file for bench_harness.
# This may be replaced when dependencies are built.
