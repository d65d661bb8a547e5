# Empty compiler generated dependencies file for reqclean.
# This may be replaced when dependencies are built.
