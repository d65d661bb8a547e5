file(REMOVE_RECURSE
  "CMakeFiles/insert.dir/insert/insert.cc.o"
  "CMakeFiles/insert.dir/insert/insert.cc.o.d"
  "plugins/insert.pdb"
  "plugins/insert.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/insert.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
