// Who asks for a thread's calls, kept per thread in the store library that
// every plug-in of the process shares.

#include "kit/store.h"

namespace {

thread_local std::string t_caller;

}  // namespace

void store_set_caller(const std::string &who) { t_caller = who; }

const std::string &store_caller() { return t_caller; }

extern "C" STORE_API void store_caller_is(const char *who) { t_caller = who ? who : ""; }
