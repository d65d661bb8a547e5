file(REMOVE_RECURSE
  "CMakeFiles/lookup2.dir/lookup2/select2.cc.o"
  "CMakeFiles/lookup2.dir/lookup2/select2.cc.o.d"
  "plugins/lookup2.pdb"
  "plugins/lookup2.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/lookup2.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
