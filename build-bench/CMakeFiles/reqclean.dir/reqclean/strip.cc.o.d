CMakeFiles/reqclean.dir/reqclean/strip.cc.o: /work/main/reqclean/strip.cc \
 /usr/include/stdc-predef.h /work/main/reqclean/strip.h
