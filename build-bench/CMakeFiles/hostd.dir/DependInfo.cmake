
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/host/files.cc" "CMakeFiles/hostd.dir/host/files.cc.o" "gcc" "CMakeFiles/hostd.dir/host/files.cc.o.d"
  "/work/main/host/main.cc" "CMakeFiles/hostd.dir/host/main.cc.o" "gcc" "CMakeFiles/hostd.dir/host/main.cc.o.d"
  "/work/main/host/plugins.cc" "CMakeFiles/hostd.dir/host/plugins.cc.o" "gcc" "CMakeFiles/hostd.dir/host/plugins.cc.o.d"
  "/work/main/host/server.cc" "CMakeFiles/hostd.dir/host/server.cc.o" "gcc" "CMakeFiles/hostd.dir/host/server.cc.o.d"
  "/work/main/host/store_check.cc" "CMakeFiles/hostd.dir/host/store_check.cc.o" "gcc" "CMakeFiles/hostd.dir/host/store_check.cc.o.d"
  "/work/main/host/tuning.cc" "CMakeFiles/hostd.dir/host/tuning.cc.o" "gcc" "CMakeFiles/hostd.dir/host/tuning.cc.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
