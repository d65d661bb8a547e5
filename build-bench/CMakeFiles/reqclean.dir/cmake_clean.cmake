file(REMOVE_RECURSE
  "CMakeFiles/reqclean.dir/reqclean/strip.cc.o"
  "CMakeFiles/reqclean.dir/reqclean/strip.cc.o.d"
  "plugins/libreqclean.pdb"
  "plugins/libreqclean.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/reqclean.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
