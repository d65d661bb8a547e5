#!/usr/bin/env bash
# Each plug-in exports its one entry and nothing else, and finds
# libreqclean.so and libbatchstore.so beside itself; the store's library
# exports the store's functions and nothing of the C++ runtime.
#   exports_test.sh PLUGIN_DIR
set -euo pipefail
dir="$1"
status=0
for pair in lookup1.so:select1 lookup2.so:select2 update.so:update insert.so:insert \
    browse.so:browse edit.so:edit save.so:save delete.so:erase batches.so:batches \
    history_member.so:member history_recent.so:recent history_undo.so:undo \
    import_preview.so:preview import_load.so:load \
    libreqclean.so:strip; do
  file="${pair%%:*}"
  want="${pair##*:}"
  got="$(nm -D --defined-only "$dir/$file" | awk '{print $3}' | tr '\n' ' ')"
  if [ "$got" != "$want " ]; then
    echo "$file exports: $got(want only $want)"
    status=1
  fi
done
# Every name the store exports is the store's own: nothing of std:: or of
# the kit's other units.
got="$(nm -DC --defined-only "$dir/libbatchstore.so" | cut -d' ' -f3- |
  grep -vE '^(store_|bind_record\(|bind_record_whole\(|bind_record_views\(|fetch_record\(|fetch_record_view\(|fetch_record_texts\(|close_result\(|log_store_failure\()' || true)"
if [ -n "$got" ]; then
  echo "libbatchstore.so exports more than the store: $got"
  status=1
fi
if ! nm -DC --defined-only "$dir/libbatchstore.so" | grep -q ' store_open()$'; then
  echo "libbatchstore.so does not export store_open"
  status=1
fi
for file in lookup1.so lookup2.so update.so insert.so browse.so edit.so save.so delete.so \
    batches.so history_member.so history_recent.so history_undo.so import_preview.so import_load.so; do
  if ! readelf -d "$dir/$file" | grep -q 'R.*PATH.*\[\$ORIGIN\]'; then
    echo "$file does not look beside itself for its libraries"
    status=1
  fi
done
exit "$status"
