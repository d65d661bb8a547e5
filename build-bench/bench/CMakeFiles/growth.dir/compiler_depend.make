# Empty compiler generated dependencies file for growth.
# This may be replaced when dependencies are built.
