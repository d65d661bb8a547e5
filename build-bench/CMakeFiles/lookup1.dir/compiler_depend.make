# Empty compiler generated dependencies file for lookup1.
# This may be replaced when dependencies are built.
