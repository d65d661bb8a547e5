file(REMOVE_RECURSE
  "CMakeFiles/plugin_bench.dir/plugin_bench.cc.o"
  "CMakeFiles/plugin_bench.dir/plugin_bench.cc.o.d"
  "plugin_bench"
  "plugin_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/plugin_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
