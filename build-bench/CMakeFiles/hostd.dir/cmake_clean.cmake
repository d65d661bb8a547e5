file(REMOVE_RECURSE
  "CMakeFiles/hostd.dir/host/files.cc.o"
  "CMakeFiles/hostd.dir/host/files.cc.o.d"
  "CMakeFiles/hostd.dir/host/main.cc.o"
  "CMakeFiles/hostd.dir/host/main.cc.o.d"
  "CMakeFiles/hostd.dir/host/plugins.cc.o"
  "CMakeFiles/hostd.dir/host/plugins.cc.o.d"
  "CMakeFiles/hostd.dir/host/server.cc.o"
  "CMakeFiles/hostd.dir/host/server.cc.o.d"
  "CMakeFiles/hostd.dir/host/store_check.cc.o"
  "CMakeFiles/hostd.dir/host/store_check.cc.o.d"
  "CMakeFiles/hostd.dir/host/tuning.cc.o"
  "CMakeFiles/hostd.dir/host/tuning.cc.o.d"
  "hostd"
  "hostd.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/hostd.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
