// reqclean: prepares the form text that the host passes to a plug-in.
#pragma once

extern "C" {

// Decodes, in place, the NUL-terminated application/x-www-form-urlencoded
// text: "+" becomes a blank and "%XY" (two hex digits) becomes that byte.
// "%26", "%25" and "%00" are left encoded, so that a decoded "&" can never
// split a value and no NUL is ever made; the field readers decode the first
// two. A malformed escape is left as it is. The text never grows.
// Returns the new length; a null text gives 0.
__attribute__((visibility("default"))) int strip(char *text);

}
