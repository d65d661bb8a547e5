file(REMOVE_RECURSE
  "libbench_harness.a"
)
