file(REMOVE_RECURSE
  "CMakeFiles/growth.dir/growth.cc.o"
  "CMakeFiles/growth.dir/growth.cc.o.d"
  "growth"
  "growth.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/growth.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
