file(REMOVE_RECURSE
  "CMakeFiles/lookup1.dir/lookup1/select1.cc.o"
  "CMakeFiles/lookup1.dir/lookup1/select1.cc.o.d"
  "plugins/lookup1.pdb"
  "plugins/lookup1.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/lookup1.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
