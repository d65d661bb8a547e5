# Empty dependencies file for lookup2.
# This may be replaced when dependencies are built.
