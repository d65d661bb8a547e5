# Empty dependencies file for plugin_bench.
# This may be replaced when dependencies are built.
