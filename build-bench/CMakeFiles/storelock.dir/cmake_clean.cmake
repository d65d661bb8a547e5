file(REMOVE_RECURSE
  "CMakeFiles/storelock.dir/kit/connect_lock.cc.o"
  "CMakeFiles/storelock.dir/kit/connect_lock.cc.o.d"
  "plugins/libstorelock.pdb"
  "plugins/libstorelock.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/storelock.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
