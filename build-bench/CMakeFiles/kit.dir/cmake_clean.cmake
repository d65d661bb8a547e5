file(REMOVE_RECURSE
  "CMakeFiles/kit.dir/kit/request.cc.o"
  "CMakeFiles/kit.dir/kit/request.cc.o.d"
  "CMakeFiles/kit.dir/kit/search.cc.o"
  "CMakeFiles/kit.dir/kit/search.cc.o.d"
  "CMakeFiles/kit.dir/kit/store.cc.o"
  "CMakeFiles/kit.dir/kit/store.cc.o.d"
  "libkit.a"
  "libkit.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/kit.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
