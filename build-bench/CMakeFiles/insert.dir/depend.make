# Empty dependencies file for insert.
# This may be replaced when dependencies are built.
