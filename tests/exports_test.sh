#!/usr/bin/env bash
# Each plug-in exports its one entry and nothing else, and finds
# libreqclean.so and libstorelock.so beside itself.
#   exports_test.sh PLUGIN_DIR
set -euo pipefail
dir="$1"
status=0
for pair in lookup1.so:select1 lookup2.so:select2 update.so:update insert.so:insert \
    libreqclean.so:strip \
    libstorelock.so:store_connect_lock; do
  file="${pair%%:*}"
  want="${pair##*:}"
  got="$(nm -D --defined-only "$dir/$file" | awk '{print $3}' | tr '\n' ' ')"
  if [ "$got" != "$want " ]; then
    echo "$file exports: $got(want only $want)"
    status=1
  fi
done
for file in lookup1.so lookup2.so update.so insert.so; do
  if ! readelf -d "$dir/$file" | grep -q 'R.*PATH.*\[\$ORIGIN\]'; then
    echo "$file does not look beside itself for its libraries"
    status=1
  fi
done
exit "$status"
