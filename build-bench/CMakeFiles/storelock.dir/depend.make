# Empty dependencies file for storelock.
# This may be replaced when dependencies are built.
