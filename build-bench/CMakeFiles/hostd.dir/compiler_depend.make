# Empty compiler generated dependencies file for hostd.
# This may be replaced when dependencies are built.
