#!/usr/bin/env bash
# Installs axe-core from the npm registry into DIR for the desk's browser
# test, unless it is there.
#   install_axe.sh SOURCE_DIR DIR
set -euo pipefail
# A Node.js that brings its own npm conflicts with Debian's npm package.
command -v npm >/dev/null || "$1/scripts/need" npm
[ -f "$2/node_modules/axe-core/axe.min.js" ] && exit 0
mkdir -p "$2"
npm install --no-audit --no-fund --no-save --prefix "$2" axe-core@4.14.1 >/dev/null
