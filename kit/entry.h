// The one exported entry of a plug-in, as the host (and the tests and
// benchmarks standing in for it) call it: the writable, NUL-terminated form
// text and the connected stream socket, which the entry closes before it
// returns. Calls may come from several threads at once.
#pragma once

using plugin_entry = int (*)(char *request, int sock);
