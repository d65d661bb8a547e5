file(REMOVE_RECURSE
  "CMakeFiles/update.dir/update/update.cc.o"
  "CMakeFiles/update.dir/update/update.cc.o.d"
  "plugins/update.pdb"
  "plugins/update.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/update.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
